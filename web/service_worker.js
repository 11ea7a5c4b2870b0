// The page's service worker (sw.js, written by the build from
// service_worker.js): at install it copies every file of the page into a
// cache of its own, named after the page's folder and the build's version
// (on a first visit, what the page fetched for itself comes from the page's
// own copies, load.js), then answers the page's requests from there, so
// that after one visit the page works with no network. A new build is a
// new version: it takes over at once and deletes the caches of older
// versions of this page, and of this page only (another copy in another
// folder of the same server keeps its own).
'use strict';

const version = '@KAZUNE_CACHE_VERSION@';
// Every file of the page, with its SHA-256.
const files = {
@KAZUNE_CACHE_FILES@};

const scope = self.registration.scope;
const prefix = 'kazune ' + scope + ' ';
const current = prefix + version;
// What the page fetched for itself on its first visit (load.js), kept for
// this install.
const keptByPage = prefix + 'fetched';
// How long the install gives that cache to answer: a cache operation that
// hangs must not hold the install up for good.
const keptWait = 2000;

// A file of the page, for the cache. It is asked for as no-cache: the
// browser's HTTP cache, which may still hold a file of an older build,
// answers only once the server has said the copy there is still its own, so
// a file the page has just fetched costs a 304, not its bytes. A server's
// dates are good to a second, so a file changed within the second it was
// last fetched would pass as unchanged: a copy that is not what the build
// wrote (by its hash) is fetched again from the server, past the HTTP cache,
// and taken as the server gives it, since a server may add to a page (a
// script of its own in index.html) and that copy is still its newest.
async function fetchChecked(file, hash) {
    const response = await fetch(new Request(file, { cache: 'no-cache' }));
    if (response.ok) {
        const bytes = await response.arrayBuffer();
        if (await sha256(bytes) === hash)
            return new Response(bytes, { status: response.status, statusText: response.statusText, headers: response.headers });
    }
    const again = await fetch(new Request(file, { cache: 'reload' }));
    if (!again.ok)
        throw new Error(file + ': ' + again.status);
    return again;
}

// The page's own copy of a file it fetches for itself (the program's code
// and the clips), if it is what the build wrote; else null. The page
// registers this worker only once its copies are kept (page.js), so a copy
// not there is not waited for.
async function copyKeptByPage(kept, file, hash) {
    if (file !== 'kazune.wasm' && file !== 'voice.bin')
        return null;
    const copy = await kept.match(file);
    if (!copy)
        return null;
    const bytes = await copy.arrayBuffer();
    if (await sha256(bytes) !== hash)
        return null;
    return new Response(bytes, { status: copy.status, statusText: copy.statusText, headers: copy.headers });
}

// What `promise` gives, or `otherwise` if it has not settled within `ms`.
function within(promise, ms, otherwise) {
    return Promise.race([promise, new Promise(function (resolve) {
        setTimeout(resolve, ms, otherwise);
    })]);
}

async function sha256(bytes) {
    const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
    return Array.from(digest, function (byte) {
        return byte.toString(16).padStart(2, '0');
    }).join('');
}

self.addEventListener('install', function (event) {
    event.waitUntil((async function () {
        // One file after another: a new version's install runs while the
        // page itself is still loading, and the page's own files come first.
        const names = Object.keys(files);
        const responses = [];
        const failed = Symbol('failed');
        let kept = await within(caches.has(keptByPage).then(function (has) {
            return has ? caches.open(keptByPage) : null;
        }), keptWait, null).catch(function () {
            return null;
        });
        for (const name of names) {
            let copy = null;
            if (kept) {
                copy = await within(copyKeptByPage(kept, name, files[name]), keptWait, failed).catch(function () {
                    return failed;
                });
                // A cache that fails or does not answer is not asked again.
                if (copy === failed) {
                    kept = null;
                    copy = null;
                }
            }
            responses.push(copy || await fetchChecked(name, files[name]));
        }
        await within(caches.delete(keptByPage), keptWait).catch(function () {});
        const cache = await caches.open(current);
        try {
            await Promise.all(names.map(function (name, i) {
                return cache.put(name, responses[i]);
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

// This version's cache, opened once for every request it answers (the page
// asks for some fifty files at once as it loads).
let opened = null;
function ours() {
    if (opened === null)
        opened = caches.open(current);
    return opened;
}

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
        const hit = await (await ours()).match(key, { ignoreSearch: navigation });
        if (!hit)
            return fetch(request);
        // A page a server reached by a redirect may not answer a navigation
        // as it is.
        if (hit.redirected)
            return new Response(hit.body, { status: hit.status, statusText: hit.statusText, headers: hit.headers });
        return hit;
    })());
});
