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

// `options` go to Playwright's launchPersistentContext (a phone-sized touch
// viewport, ignoreHTTPSErrors for the phone server's own certificate...);
// `extraArgs` are added to the flags above. Page loads may wait up to 90 s:
// the suite runs two browser tests at once on two cores next to a sanitizer
// build of the app and its decoders, and a load there can pass 30 s.
export async function launchChromium(userDataDir, options = {}, extraArgs = []) {
  const context = await chromium.launchPersistentContext(userDataDir, {
    ...options,
    executablePath: '/usr/bin/chromium',
    ignoreDefaultArgs: ['--headless'],
    args: [...chromiumArgs, ...extraArgs],
  });
  context.setDefaultNavigationTimeout(90000);
  return context;
}
