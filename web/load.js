// What takes longest before the drill can start, begun as soon as the page
// begins to load: the program's WebAssembly, fetched and compiled, and the
// clips, fetched and decoded. The build writes this script into the page's
// <head> (index.html), before anything else. page.js starts the program
// (kazune.js) on the compiled code and hands it the clips. Otherwise
// neither kazune.wasm nor the clips would be asked for before kazune.js and
// page.js had come and run.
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
    // Every clip, in one file (pack_clips.py): a line naming the runs of
    // clips it holds, each run's size and its clips' lengths, then each
    // run's FLAC file, its clips' samples end to end.
    const file = 'voice.bin';

    // Each clip once its run is decoded: its sample rate and a
    // Float32Array of each channel, or null. A clip whose run cannot be
    // fetched or decoded, or that the file does not hold, is missing, and
    // the program finds it so, as it would a clip built in.
    const clips = new Map();
    let over = false;
    let forgotten = false;
    function entry(clip) {
        let found = clips.get(clip);
        if (!found) {
            found = {};
            found.decoded = new Promise(function (resolve) {
                found.resolve = resolve;
            });
            clips.set(clip, found);
        }
        return found;
    }

    // A context decodes one run after another: a few, in turns, decode on
    // as many of the machine's cores (WebKit's decoding, which takes
    // longest, took half the time with four).
    const decoders = [];
    const decoderCount = Math.max(1, Math.min(4, navigator.hardwareConcurrency || 1));
    let turn = 0;
    // A run decoded, and cut into its clips at their lengths. A run that
    // does not come out as long as its clips (a browser that decoded it
    // otherwise) is missing: its clips could not be told apart.
    function decode(run, bytes) {
        if (forgotten)
            return;
        if (decoders.length < decoderCount)
            decoders.push(new OfflineAudioContext(2, 1, rate));
        const decoder = decoders[turn++ % decoders.length];
        const cut = decoder.decodeAudioData(bytes).then(function (buffer) {
            const frames = run.clips.reduce(function (sum, [, length]) {
                return sum + length;
            }, 0);
            if (buffer.length !== frames)
                throw new Error(buffer.length + ' frames, not ' + frames);
            const channels = [];
            for (let channel = 0; channel < buffer.numberOfChannels; ++channel)
                channels.push(buffer.getChannelData(channel));
            let at = 0;
            return run.clips.map(function ([, length]) {
                at += length;
                return {
                    sampleRate: buffer.sampleRate,
                    channels: channels.map(function (samples) {
                        return samples.subarray(at - length, at);
                    }),
                };
            });
        }).catch(function (error) {
            console.warn('Clips ' + run.clips.map(function ([clip]) {
                return clip;
            }).join(', ') + ' cannot be decoded: ' + error);
            return null;
        });
        run.clips.forEach(function ([clip], index) {
            entry(clip).resolve(cut.then(function (parts) {
                return parts && parts[index];
            }));
        });
    }

    // The line of runs, from the start of the file; null until it has come.
    function header(bytes) {
        const end = bytes.indexOf(10);
        if (end < 0) {
            if (bytes.length > 65536)
                throw new Error(file + ' is not the clips\' file');
            return null;
        }
        const words = new TextDecoder().decode(bytes.subarray(0, end)).split(' ');
        if (words[0] !== 'kazune-voice' || words[1] !== '2')
            throw new Error(file + ' is not the clips\' file');
        return {
            start: end + 1,
            runs: words.slice(2).map(function (word) {
                const [size, list] = word.split('=');
                const run = {
                    size: Number(size),
                    clips: (list || '').split(',').map(function (item) {
                        return item.split(':').map(Number);
                    }),
                };
                if (!Number.isInteger(run.size) || run.size < 0 || !run.clips.every(function (item) {
                    return item.length === 2 && item.every(function (n) {
                        return Number.isInteger(n) && n >= 0;
                    });
                }))
                    throw new Error(file + ': no run of clips in "' + word + '"');
                return run;
            }),
        };
    }

    // The file read as it comes, each run decoded as soon as it is whole.
    async function read() {
        const response = await fetch(file);
        if (!response.ok)
            throw new Error(file + ': ' + response.status);
        window.kazuneKept.keep(file, response);
        const reader = response.body && response.body.getReader ? response.body.getReader() : null;
        let data = new Uint8Array(reader ? 65536 : 0);
        let length = 0;
        let names = null;
        let next = 0;
        let at = 0;
        for (let done = false; !done;) {
            let chunk;
            if (reader) {
                const part = await reader.read();
                done = part.done;
                chunk = part.value;
            } else {
                chunk = new Uint8Array(await response.arrayBuffer());
                done = true;
            }
            if (chunk && chunk.length > 0) {
                if (length + chunk.length > data.length) {
                    const grown = new Uint8Array(Math.max(length + chunk.length, 2 * data.length));
                    grown.set(data.subarray(0, length));
                    data = grown;
                }
                data.set(chunk, length);
                length += chunk.length;
            }
            if (names === null) {
                names = header(data.subarray(0, length));
                if (names === null)
                    continue;
                at = names.start;
            }
            for (; next < names.runs.length && length >= at + names.runs[next].size; ++next) {
                const run = names.runs[next];
                decode(run, data.slice(at, at + run.size).buffer);
                at += run.size;
            }
        }
    }

    read().catch(function (error) {
        console.warn('Clips are missing: ' + error);
    }).then(function () {
        over = true;
        clips.forEach(function (found) {
            found.resolve(null);
        });
    });

    return {
        rate: rate,
        // The clip decoded ({ sampleRate, channels }), or null.
        take(clip) {
            if (over && !clips.has(clip))
                return Promise.resolve(null);
            return entry(clip).decoded;
        },
        // All are let go: those handed out, and any the program did not ask
        // for.
        forget() {
            forgotten = true;
            clips.clear();
        },
    };
})();
