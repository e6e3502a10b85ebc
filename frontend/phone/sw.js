// Offline shell of the phone camera page: keeps a copy of the page and what
// it needs so that it opens when the network fails. Network first: a phone
// that reaches the server always gets the newest page; the copy is for when
// it cannot. Signalling (/ws) and media never pass through here.
'use strict';

// A new version of the shell takes a new name; activation drops the others.
const CACHE = 'nimbrel-shell-v2';
const SHELL = [
  '/join',
  '/join.js',
  '/scan.js',
  '/stun.js',
  '/phone.css',
  '/style.css',
  '/manifest.webmanifest',
  '/icons/icon-192.png',
  '/icons/icon-512.png',
  '/icons/apple-touch-icon.png',
  '/fonts/space-grotesk-latin-400-normal.woff2',
  '/fonts/space-grotesk-latin-600-normal.woff2',
  '/fonts/space-grotesk-latin-700-normal.woff2',
];

self.addEventListener('install', (event) => {
  event.waitUntil(
    caches
      .open(CACHE)
      .then((cache) => cache.addAll(SHELL))
      .then(() => self.skipWaiting()),
  );
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    caches
      .keys()
      .then((names) => Promise.all(names.filter((n) => n !== CACHE).map((n) => caches.delete(n))))
      .then(() => self.clients.claim()),
  );
});

// The cache key of a request, or '' when the worker leaves it alone. Every
// join link is the one page whatever its slot (the token, in the fragment,
// never reaches the worker), so they share the key "/join".
function cacheKey(request) {
  if (request.method !== 'GET') return '';
  const url = new URL(request.url);
  if (url.origin !== self.location.origin) return '';
  if (request.mode === 'navigate' && url.pathname === '/join') return '/join';
  return SHELL.includes(url.pathname) ? url.pathname : '';
}

async function networkFirst(event, key) {
  try {
    const response = await fetch(event.request);
    // Only a good answer replaces the copy: an error page from the server
    // goes to the page but is not kept.
    if (response.ok) {
      const copy = response.clone();
      event.waitUntil(
        caches
          .open(CACHE)
          .then((cache) => cache.put(key, copy))
          .catch(() => {}),
      );
    }
    return response;
  } catch (err) {
    const cached = await caches.open(CACHE).then((cache) => cache.match(key));
    if (cached) return cached;
    throw err;
  }
}

self.addEventListener('fetch', (event) => {
  const key = cacheKey(event.request);
  if (key) event.respondWith(networkFirst(event, key));
});
