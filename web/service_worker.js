// The page's service worker (sw.js, written by the build from
// service_worker.js): at install it copies every file of the page into a
// cache of its own, named after the page's folder and the build's version,
// then answers the page's requests from there, so that after one visit the
// page works with no network. A new build is a new version: it takes over
// at once and deletes the caches of older versions of this page, and of
// this page only (another copy in another folder of the same server keeps
// its own).
'use strict';

const version = '@KAZUNE_CACHE_VERSION@';
const files = [
@KAZUNE_CACHE_FILES@];

const scope = self.registration.scope;
const prefix = 'kazune ' + scope + ' ';
const current = prefix + version;

self.addEventListener('install', function (event) {
    event.waitUntil((async function () {
        const cache = await caches.open(current);
        try {
            // From the server, past the browser's own HTTP cache, which may
            // still hold the files of an older build.
            await cache.addAll(files.map(function (file) {
                return new Request(file, { cache: 'reload' });
            }));
        } catch (error) {
            // A version that is not whole is not kept; the old one goes on.
            await caches.delete(current);
            throw error;
        }
        await self.skipWaiting();
    })());
});

self.addEventListener('activate', function (event) {
    event.waitUntil((async function () {
        for (const name of await caches.keys()) {
            if (name.startsWith(prefix) && name !== current)
                await caches.delete(name);
        }
        await self.clients.claim();
    })());
});

self.addEventListener('fetch', function (event) {
    const request = event.request;
    if (request.method !== 'GET' || !request.url.startsWith(scope))
        return;
    const navigation = request.mode === 'navigate';
    // The folder's own address is its index.html.
    const url = new URL(request.url);
    url.hash = '';
    const key = navigation && url.pathname === new URL(scope).pathname ? scope + 'index.html' : request;
    event.respondWith((async function () {
        const cache = await caches.open(current);
        const hit = await cache.match(key, { ignoreSearch: navigation });
        if (!hit)
            return fetch(request);
        // A page a server reached by a redirect may not answer a navigation
        // as it is.
        if (hit.redirected)
            return new Response(hit.body, { status: hit.status, statusText: hit.statusText, headers: hit.headers });
        return hit;
    })());
});
