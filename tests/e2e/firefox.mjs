// Headless Firefox ESR (Debian's) for the browser tests, driven by
// puppeteer-core over WebDriver BiDi, with a profile directory of its own
// that the caller creates and removes.
//
// Firefox gathers no ICE candidate in a namespace without a default route:
// `addDefaultRoute` gives the test's namespace one on a veth pair whose two
// ends both stay inside it, so nothing it sends can leave the namespace.
import { execFileSync } from 'node:child_process';
import puppeteer from 'puppeteer-core';

// Where packets to any non-local address go: into d0 and out of d0p, which
// has no address and nothing behind it.
export function addDefaultRoute() {
  const ip = (...args) => execFileSync('ip', args, { stdio: 'inherit' });
  ip('link', 'add', 'd0', 'type', 'veth', 'peer', 'name', 'd0p');
  ip('addr', 'add', '10.77.0.1/24', 'dev', 'd0');
  ip('link', 'set', 'd0', 'up');
  ip('link', 'set', 'd0p', 'up');
  ip('route', 'add', 'default', 'dev', 'd0');
}

// Nothing may try a real address: every background service that would
// (updates, telemetry, captive portal and connectivity checks, safe
// browsing lists, remote settings, push, DNS over HTTPS, OCSP, the H.264
// plugin download) is off or pointed at a closed loopback port.
const NOWHERE = 'http://127.0.0.1:9/';
const quietPrefs = {
  'app.update.auto': false,
  'app.update.enabled': false,
  'app.update.url': NOWHERE,
  'app.normandy.enabled': false,
  'app.shield.optoutstudies.enabled': false,
  'toolkit.telemetry.enabled': false,
  'toolkit.telemetry.unified': false,
  'toolkit.telemetry.archive.enabled': false,
  'toolkit.telemetry.server': NOWHERE,
  'toolkit.telemetry.reportingpolicy.firstRun': false,
  'datareporting.policy.dataSubmissionEnabled': false,
  'datareporting.healthreport.uploadEnabled': false,
  'browser.ping-centre.telemetry': false,
  'browser.newtabpage.activity-stream.feeds.telemetry': false,
  'browser.newtabpage.activity-stream.telemetry': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'network.trr.mode': 5,
  'network.dns.disablePrefetch': true,
  'network.prefetch-next': false,
  'network.predictor.enabled': false,
  'browser.places.speculativeConnect.enabled': false,
  'browser.safebrowsing.malware.enabled': false,
  'browser.safebrowsing.phishing.enabled': false,
  'browser.safebrowsing.downloads.enabled': false,
  'browser.safebrowsing.downloads.remote.enabled': false,
  'browser.safebrowsing.blockedURIs.enabled': false,
  'browser.safebrowsing.provider.google.updateURL': '',
  'browser.safebrowsing.provider.google4.updateURL': '',
  'browser.safebrowsing.provider.mozilla.updateURL': '',
  'services.settings.server': NOWHERE,
  'security.remote_settings.crlite_filters.enabled': false,
  'security.remote_settings.intermediates.enabled': false,
  'security.OCSP.enabled': 0,
  'extensions.blocklist.enabled': false,
  'extensions.systemAddon.update.enabled': false,
  'extensions.getAddons.cache.enabled': false,
  'browser.region.network.url': '',
  'browser.region.update.enabled': false,
  'browser.search.geoip.url': '',
  'geo.provider.network.url': '',
  'dom.push.connection.enabled': false,
  'dom.push.serverURL': '',
  'identity.fxaccounts.enabled': false,
  'messaging-system.rsexperimentloader.enabled': false,
  'browser.discovery.enabled': false,
  'browser.topsites.contile.enabled': false,
  'media.gmp-manager.url': NOWHERE,
  'media.gmp-manager.updateEnabled': false,
  'media.gmp-gmpopenh264.enabled': false,
  'media.gmp-gmpopenh264.autoupdate': false,
  'media.gmp-widevinecdm.enabled': false,
};

// The fake camera granted without asking, and host candidates with their
// real addresses (not mDNS names, which nothing here resolves).
const mediaPrefs = {
  'media.navigator.streams.fake': true,
  'media.navigator.permission.disabled': true,
  'media.peerconnection.ice.obfuscate_host_addresses': false,
};

// `prefs` are added to the ones above (a test may refuse the camera, say).
export function launchFirefox(userDataDir, prefs = {}) {
  return puppeteer.launch({
    browser: 'firefox',
    executablePath: '/usr/bin/firefox-esr',
    headless: true,
    userDataDir,
    // The phone server's certificate is its own.
    acceptInsecureCerts: true,
    extraPrefsFirefox: { ...quietPrefs, ...mediaPrefs, ...prefs },
  });
}
