// Headless Chromium for the browser tests: the flags every run needs inside
// a loopback-only namespace (loopback candidates, local addresses shown to
// the page, the fake camera granted without asking) and a profile
// directory of its own, which the caller creates and removes.
import { chromium } from 'playwright-core';

export const chromiumArgs = ['--headless=new', '--no-sandbox', '--disable-gpu', '--disable-quic',
  '--no-first-run', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--disable-features=WebRtcHideLocalIpsWithMdns',
  '--allow-loopback-in-peer-connection', '--use-fake-ui-for-media-stream',
  '--use-fake-device-for-media-stream'];

export function launchChromium(userDataDir) {
  return chromium.launchPersistentContext(userDataDir, {
    executablePath: '/usr/bin/chromium',
    ignoreDefaultArgs: ['--headless'],
    args: chromiumArgs,
  });
}
