// What takes longest before the drill can start, begun as soon as the page
// begins to load: the program's WebAssembly, fetched and compiled, and the
// clips, fetched and decoded. The build writes this script into the page's
// <head> (index.html), before anything else. page.js starts the program
// (kazune.js) on the compiled code and hands it the clips. Otherwise
// kazune.wasm would be asked for only once kazune.js and page.js had run,
// when the clips had taken the server's connections, and the clips would
// wait for them to load.
'use strict';

// On a first visit, before the page has its offline copy, what it fetches
// for itself (the program's code and the clips) is kept for the service
// worker's install (sw.js) in a cache named after the page's folder: the
// install would otherwise fetch all of it again, and a browser with no HTTP
// cache of its own, or a server that lets nothing be cached, would send the
// clips twice. The copies are written there once the page has started (the
// writing would slow its start), and such a page registers the worker only
// then (page.js), so the install finds them there and waits for none; it
// deletes that cache, and page.js drops it should the worker never come. A
// page that a worker controls, or that has one registered already (a
// reload past it), keeps nothing.
window.kazuneKept = (function () {
    let kept = null;
    let name = '';
    const copies = [];
    let stored = null;
    try {
        if ('serviceWorker' in navigator && 'caches' in window && navigator.serviceWorker.controller === null) {
            name = 'kazune ' + new URL('./', document.baseURI).href + ' fetched';
            kept = navigator.serviceWorker.getRegistration().then(function (registration) {
                return registration ? null : caches.open(name);
            });
            kept.catch(function () {});
        }
    } catch (error) {
        kept = null;
    }
    return {
        // Whether this page keeps copies: a first visit's.
        keeping: kept !== null,
        keep(file, response) {
            if (kept !== null && stored === null)
                copies.push([file, response.clone()]);
        },
        // Writes the copies kept so far; settles once they are written, or
        // have failed.
        store() {
            if (stored === null) {
                const writing = copies.splice(0);
                stored = kept === null ? Promise.resolve() : kept.then(function (cache) {
                    return cache && Promise.all(writing.map(function ([file, copy]) {
                        return cache.put(file, copy).catch(function () {});
                    }));
                }).catch(function () {});
            }
            return stored;
        },
        drop() {
            if (kept !== null) {
                kept = null;
                caches.delete(name).catch(function () {});
            }
        },
    };
})();

// The program's code (a WebAssembly.Module), compiled as it arrives where
// the server calls it application/wasm, as compiling it on arrival requires
// (IIS and older servers do not), else once it has come. Fails if it cannot
// be fetched or compiled.
window.kazuneProgram = (function () {
    if (typeof WebAssembly !== 'object')
        return Promise.reject(new Error('this browser runs no WebAssembly'));
    return fetch('kazune.wasm', { credentials: 'same-origin' }).then(function (response) {
        if (!response.ok)
            throw new Error('kazune.wasm: ' + response.status);
        window.kazuneKept.keep('kazune.wasm', response);
        const type = (response.headers.get('Content-Type') || '').trim().toLowerCase();
        if (type === 'application/wasm' && typeof WebAssembly.compileStreaming === 'function')
            return WebAssembly.compileStreaming(response);
        return response.arrayBuffer().then(WebAssembly.compile);
    });
})();
// A failure is page.js's to tell, not the console's as unhandled.
window.kazuneProgram.catch(function () {});

window.kazuneClips = (function () {
    // The rate the clips are decoded at and played at (page.js).
    const rate = 44100;

    // A clip that cannot be fetched or decoded comes as null: the program
    // finds it missing, as it would a clip built in. The fetches go at low
    // priority, after the program's own files, which were asked for first.
    let decoder = null;
    function decode(clip) {
        if (decoder === null)
            decoder = new OfflineAudioContext(2, 1, rate);
        const name = 'voice/' + clip + '.flac';
        return fetch(name, { priority: 'low' })
            .then(function (response) {
                if (!response.ok)
                    throw new Error(name + ': ' + response.status);
                window.kazuneKept.keep(name, response);
                return response.arrayBuffer();
            })
            .then(function (bytes) {
                return decoder.decodeAudioData(bytes);
            })
            .catch(function (error) {
                console.warn('A clip is missing: ' + error);
                return null;
            });
    }

    // The page names the clips (index.html, written by the build from the
    // program's own list), so that they need not wait for the program; the
    // program's list is still the one that counts (take()).
    const decoding = new Map();
    const named = document.querySelector('meta[name="kazune-clips"]');
    if (named) {
        named.content.split(' ').filter(Boolean).forEach(function (clip) {
            decoding.set(Number(clip), decode(clip));
        });
    }

    return {
        rate: rate,
        // The clip decoded (an AudioBuffer), or null; one the page did not
        // name is fetched now. Each is handed out once.
        take(clip) {
            const decoded = decoding.get(clip) || decode(clip);
            decoding.delete(clip);
            return decoded;
        },
        // Those the program did not ask for are let go.
        forget() {
            decoding.clear();
        },
    };
})();
