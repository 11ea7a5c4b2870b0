// The clips, fetched and decoded as soon as the page begins to load, for
// page.js to hand to the program (kazune.js, kazune.wasm) once it is there.
// Run from the page's <head> before anything else that takes time: the
// clips are most of what the page loads, and their decoding most of what
// it does before the drill can start.
'use strict';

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
