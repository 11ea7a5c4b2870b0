// The page's side of the drill: draws what the drill (kazune.wasm, through
// kazune.js) shows and passes the pupil's presses on to it. What the drill
// does is all in the program; nothing of it is decided here.
'use strict';

(function () {
    const display = document.getElementById('display');
    const problem = document.getElementById('problem');
    const digits = document.getElementById('digits');
    const start = document.getElementById('start');
    const again = document.getElementById('again');
    const notice = document.getElementById('notice');
    const buttons = { start: start, again: again };
    // The program's code and the clips, whose loading the page's first
    // script (load.js) began; without them, as without kazune.js, the page
    // cannot start (below).
    const program = window.kazuneProgram;
    const clips = window.kazuneClips;

    let page = null;
    let wake = 0;

    // Work queued for a page that has gone is dropped.
    function live() {
        return page !== null && !page.isDeleted();
    }

    // A call of the page's `method`, for a timer to make later: nothing
    // when the page has gone by then.
    function later(method) {
        return function () {
            if (live())
                page[method]();
        };
    }

    // The largest type in which the whole text fits the display: measured
    // at one size, scaled to the room there is, then taken down a pixel at
    // a time while the browser's own measure still finds it too big.
    function fitDisplay() {
        const width = display.clientWidth;
        const height = display.clientHeight;
        if (width <= 0 || height <= 0)
            return;
        const reference = 100;
        problem.style.fontSize = reference + 'px';
        const measured = problem.getBoundingClientRect();
        if (measured.width <= 0 || measured.height <= 0)
            return;
        let size = Math.floor(reference * Math.min(width / measured.width, height / measured.height));
        for (; size > 1; --size) {
            problem.style.fontSize = size + 'px';
            const box = problem.getBoundingClientRect();
            if (box.width <= width && box.height <= height)
                break;
        }
    }

    // The sound (web/web_audio_output.h). One audio context serves every
    // reading. It is made, or resumed, in the handler of the press that
    // starts a reading, since browsers let a page's sound start only from
    // something the pupil did; never when the page loads.
    //
    // It is asked for the clips' rate, at which they play sample for
    // sample. A browser may give another (an iPad's output runs at 48 kHz
    // only): the clips' buffers, made at the clips' rate, are then
    // resampled as they play, and their starts, in seconds, fall between
    // the context's frames; the joins stay within a sample. A browser that
    // refuses the rate outright gets a context at its own.
    const rate = clips ? clips.rate : 0;
    let context = null;
    // Whether the browser lists no sound output at all. Chromium lists
    // outputs without asking, and with none it plays to nowhere on a clock
    // that still runs. Other engines list none without permission, so an
    // empty list says nothing there.
    let noOutput = false;
    const listsOutputs = typeof AudioContext !== 'undefined' && typeof AudioContext.prototype.setSinkId === 'function';
    function lookForOutputs() {
        if (!listsOutputs || !navigator.mediaDevices || !navigator.mediaDevices.enumerateDevices)
            return;
        navigator.mediaDevices.enumerateDevices().then(function (devices) {
            noOutput = !devices.some(function (device) {
                return device.kind === 'audiooutput';
            });
        }, function () {});
    }
    lookForOutputs();
    if (listsOutputs && navigator.mediaDevices)
        navigator.mediaDevices.addEventListener('devicechange', lookForOutputs);

    function prepareSound() {
        if (noOutput)
            return;
        try {
            if (navigator.audioSession)
                navigator.audioSession.type = 'playback';
            // The longer of the two buffers: the shorter one leaves holes in
            // the sound of a busy machine.
            if (context === null || context.state === 'closed') {
                try {
                    context = new AudioContext({ latencyHint: 'playback', sampleRate: rate });
                } catch (error) {
                    context = new AudioContext({ latencyHint: 'playback' });
                }
                context.addEventListener('statechange', lookForStart);
                unseen = context.currentTime;
                loadGates();
            }
            if (context.state !== 'running') {
                context.resume().then(lookForStart, function () {});
                // Its clock stands still until it runs again.
                unseen = context.currentTime;
            }
        } catch (error) {
            context = null;
        }
    }

    // A context that has just been made or resumed may render its first
    // blocks at once, before a clip scheduled in the same press has reached
    // its audio thread: such a clip would start late, and the next one
    // overlap it. So the reading's start waits until the context is seen
    // running: its clock has moved on from where it stood when it was made
    // or resumed (WebKitGTK renders a few blocks as it makes a context,
    // then waits for its output), or it runs and has rendered nothing yet
    // (Chromium's is running as soon as it is made). Then the first clip
    // starts as soon as the audio thread can take it, whole, with no fixed
    // lead to play it safe.
    // The lead where the context gives no base latency: a step of
    // Firefox's currentTime, and a quantum more.
    const unknownLead = 1024 / rate;
    // Firefox's output latency: the most it reported (18 to 35 ms) while
    // its stop window was measured; it times the next clip where none is
    // queued ahead (web_audio_output.cpp).
    const geckoLatency = 0.035;
    let unseen = null; // the clock's time while it has not been seen to run
    let waiting = []; // the clips that wait for it: [handle, startFrame]
    let startLook = 0;

    function seenRunning() {
        if (context.state !== 'running')
            return false;
        if (unseen === null)
            return true;
        const time = context.currentTime;
        if (time === 0 || time > unseen) {
            unseen = null;
            return true;
        }
        return false;
    }

    // How far past currentTime the audio thread may have rendered by the
    // time a take-back made now reaches it: two steps of the clock, and 5 ms
    // for this task to get the take-back out. Firefox moves currentTime a
    // graph iteration at a time (768 to 896 frames; a step is taken as 1024)
    // and takes the take-back at the start of an iteration, which may begin
    // before currentTime shows the last one: a take-back 25 ms ahead of it
    // came in time in every stop measured, one 15 ms ahead in 5 of 8.
    // Elsewhere a step is a quantum (128 frames): pressed across where the
    // stop window ends, no stop in Chromium or WebKitGTK cut the clip after.
    function takeBackReach() {
        const step = context.baseLatency === 0 ? unknownLead : 128 / context.sampleRate;
        return 2 * step + 0.005;
    }

    // The earliest start the audio thread takes whole. Firefox gives no
    // base latency (0), yet moves currentTime in steps of 768 to 896
    // frames: its audio thread may be up to a step past currentTime, and a
    // reading's start a quantum ahead began 256 to 768 frames late there.
    // A start that comes too late is not cut but played late, and the next
    // clip, on time, would overlap its end: on a busy machine even a start
    // 1024 frames ahead now and then began up to 2560 frames late. So there
    // the frame the first clip did begin at is read (startMarked), and the
    // clips after it are placed from that.
    function firstStart() {
        return context.currentTime + Math.max(context.baseLatency || unknownLead, 128 / context.sampleRate);
    }

    // Starts the clips that wait, once the context runs; until then looks
    // again soon: the clock moves in blocks of a few milliseconds.
    function lookForStart() {
        clearTimeout(startLook);
        if (context === null || t0 !== null || marked !== null || (waiting.length === 0 && unreadAt === null))
            return;
        if (!seenRunning() || gatesLoading()) {
            startLook = setTimeout(lookForStart, 1);
            return;
        }
        if (unreadAt !== null)
            startWaiting(unreadAt);
        else if (!startFirstMarked(firstStart()))
            startWaiting(firstStart());
    }

    // Starts the reading's first clip, if it is the first that waits, at
    // `when`, with the frame it begins at read; the clips after it go on
    // waiting for that. False where the frame cannot be read here.
    function startFirstMarked(when) {
        if (!gatesReady || waiting.length === 0 || waiting[0][1] !== 0)
            return false;
        const source = sources.get(waiting[0][0]);
        if (!source)
            return false;
        waiting.shift();
        startMarked(source, when);
        return true;
    }

    // Starts the clips that wait, the reading having started at `start`
    // on the context's clock.
    function startWaiting(start) {
        t0 = start;
        unreadAt = null;
        const handles = waiting;
        waiting = [];
        // Those taken back meanwhile are no longer among the sources.
        for (const [handle, startFrame] of handles) {
            const source = sources.get(handle);
            try {
                if (source)
                    startSource(handle, source, startFrame);
            } catch (error) {
            }
        }
    }

    // Where the context gives no base latency (Firefox's), the frame the
    // reading's first clip begins at is read on the audio thread, and the
    // clips after it wait for that. A ramp (its frame i holds i), started
    // in the same task and at the same time, begins on the same frame, and
    // a worklet handed it once its module is in works that frame out from
    // the first value it sees (gate.js).
    // Firefox opens a new context's stream some 20 ms after it is made, and
    // tells the page it runs some 10 ms after that: a reading that waited to
    // be seen running, then started a step of the clock ahead, was heard
    // 35 ms after the stream could have played it. So on a context that
    // has rendered nothing yet the first clip is started as soon as it
    // comes, to play from the stream's first frame. That frame is the first
    // where the context was made in the same press, and up to 512 frames on
    // where it was made as the finger came down, the clip coming at the
    // click. A frame not read in time is taken to be the one asked for,
    // once the context is seen running.
    const markReadWait = 1000;
    let marked = null; // {marker, mute, reader, timer, at} while the frame is read
    let unreadAt = null; // where the first clip was started, its frame not read
    function canStartEarly() {
        return t0 === null && marked === null && waiting.length === 0 && context.baseLatency === 0
            && context.currentTime === 0 && (gateLoad !== null || gatesReady);
    }

    // Starts `source`, the reading's first clip, at `when`, and reads the
    // frame it begins at.
    function startMarked(source, when) {
        // Longer than the frame may take to be read.
        const length = Math.ceil(context.sampleRate * (markReadWait / 1000 + 0.5));
        const ramp = context.createBuffer(1, length, context.sampleRate);
        const frames = ramp.getChannelData(0);
        for (let i = 0; i < frames.length; ++i)
            frames[i] = i;
        const marker = context.createBufferSource();
        marker.buffer = ramp;
        // Played to nothing, but played: a source nothing takes from may
        // stand still.
        const mute = context.createGain();
        mute.gain.value = 0;
        marker.connect(mute);
        mute.connect(context.destination);
        source.start(when);
        marker.start(when);
        marked = {
            marker: marker, mute: mute, reader: null, at: when,
            timer: setTimeout(markedStartRead, markReadWait, null),
        };
        if (gatesReady)
            readMarkedStart();
    }

    // Once the worklet's module is in.
    function readMarkedStart() {
        if (marked === null || marked.reader !== null)
            return;
        try {
            const reader = new AudioWorkletNode(context, 'kazune-start', {
                numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1],
            });
            reader.port.onmessage = function (event) {
                markedStartRead(event.data);
            };
            marked.marker.connect(reader);
            reader.connect(context.destination);
            marked.reader = reader;
        } catch (error) {
            markedStartRead(null);
        }
    }

    function dropMarker() {
        const read = marked;
        if (read === null)
            return;
        marked = null;
        clearTimeout(read.timer);
        try {
            read.marker.stop();
        } catch (error) {
        }
        read.marker.disconnect();
        read.mute.disconnect();
        if (read.reader) {
            read.reader.port.onmessage = null;
            read.reader.disconnect();
        }
    }

    function markedStartRead(frame) {
        const read = marked;
        if (read === null)
            return;
        dropMarker();
        if (Number.isFinite(frame) && frame >= 0) {
            startWaiting(frame / context.sampleRate);
        } else {
            unreadAt = read.at;
            lookForStart();
        }
    }

    function startSource(handle, source, startFrame) {
        const when = t0 + startFrame / rate;
        source.start(when);
        const gate = gates.get(handle);
        if (gate)
            gate.node.port.postMessage({ start: Math.round(when * context.sampleRate) });
    }

    // Firefox takes a take-back only at the start of a graph iteration, and
    // the page cannot tell from currentTime how far the iteration under way
    // has got: from here, only a take-back with two steps of its clock to
    // spare is sure to come in time (takeBackReach). So there the clip
    // queued ahead plays through a gate on the audio thread (gate.js), which
    // knows: a stop pressed later than that is still taken there, up to the
    // clip's first frame, and the gate says which it was. Worklets need a
    // secure context, as the offline copy does. Elsewhere the take-back's
    // reach is a quantum.
    // The gate is loaded as the context is made, while Firefox opens its
    // stream, and the first reading waits for it, up to `gateLoadWait` ms:
    // loaded as a reading started, on a busy machine it held the audio
    // thread up past the first clip's start, which then played late, over
    // the next one.
    const gateLoadWait = 300;
    let gatesReady = false; // this context's audio thread has the gate
    let gateLoad = null; // the loading under way: {since}
    const gates = new Map(); // by handle: {node, state}
    function loadGates() {
        gatesReady = false;
        gateLoad = null;
        if (context.baseLatency !== 0 || !context.audioWorklet)
            return;
        const loading = { since: performance.now() };
        gateLoad = loading;
        const settled = function (loaded) {
            if (gateLoad === loading) {
                gateLoad = null;
                gatesReady = loaded;
                if (loaded)
                    readMarkedStart();
                else
                    markedStartRead(null);
                lookForStart();
            }
        };
        context.audioWorklet.addModule('gate.js').then(function () {
            settled(true);
        }, function () {
            settled(false);
        });
    }

    // Whether the reading's start waits for the gate still: a gate not
    // loaded in time is not used on this context.
    function gatesLoading() {
        if (gateLoad !== null && performance.now() - gateLoad.since > gateLoadWait)
            gateLoad = null;
        return gateLoad !== null;
    }

    function makeGate(handle) {
        const node = new AudioWorkletNode(context, 'kazune-gate', {
            numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [2],
        });
        const gate = { node: node, state: 'waiting' };
        node.port.onmessage = function (event) {
            // 'late' and 'taken' settle a take-back; 'started' stands
            // unless one was asked.
            if (event.data !== 'started' || gate.state === 'waiting')
                gate.state = event.data;
            later('soundDue')();
        };
        node.connect(context.destination);
        gates.set(handle, gate);
        return node;
    }

    function dropGate(handle) {
        const gate = gates.get(handle);
        if (!gate)
            return;
        gates.delete(handle);
        gate.node.port.onmessage = null;
        gate.node.disconnect();
    }

    let t0 = null; // the reading's start on the context's clock
    let sources = new Map();
    let nextHandle = 1;
    let soundWake = 0;
    // Each clip's samples as the context plays them, by where they lie in
    // the program's memory, which they never leave.
    const buffers = new Map();

    function toBuffer(samples) {
        const key = samples.byteOffset + ':' + samples.length;
        let buffer = buffers.get(key);
        if (buffer)
            return buffer;
        const frames = samples.length / 2;
        buffer = context.createBuffer(2, frames, rate);
        const left = buffer.getChannelData(0);
        const right = buffer.getChannelData(1);
        for (let i = 0; i < frames; ++i) {
            left[i] = samples[2 * i] / 32768;
            right[i] = samples[2 * i + 1] / 32768;
        }
        buffers.set(key, buffer);
        return buffer;
    }

    function stopAll() {
        dropMarker();
        unreadAt = null;
        waiting = [];
        clearTimeout(startLook);
        sources.forEach(function (source) {
            try {
                source.stop();
            } catch (error) {
            }
        });
        sources.clear();
        Array.from(gates.keys()).forEach(dropGate);
    }

    const sound = {
        open() {
            stopAll();
            t0 = null;
            return !noOutput && context !== null && context.state !== 'closed';
        },
        schedule(samples, startFrame, ahead) {
            try {
                const source = context.createBufferSource();
                source.buffer = toBuffer(samples);
                const handle = nextHandle++;
                source.connect(ahead && gatesReady ? makeGate(handle) : context.destination);
                source.onended = function () {
                    sources.delete(handle);
                    dropGate(handle);
                };
                sources.set(handle, source);
                if (t0 !== null) {
                    startSource(handle, source, startFrame);
                } else if (startFrame === 0 && canStartEarly()) {
                    startMarked(source, 0);
                } else {
                    // The reading's first clip, or one queued before the
                    // context was seen running: started at once if it runs.
                    waiting.push([handle, startFrame]);
                    lookForStart();
                }
                return handle;
            } catch (error) {
                return -1;
            }
        },
        takeBack(handle) {
            const source = sources.get(handle);
            if (!source)
                return;
            sources.delete(handle);
            dropGate(handle);
            try {
                source.stop();
            } catch (error) {
            }
        },
        // The gate of a clip queued ahead: 'none' (it has none), 'waiting',
        // 'started', or for a take-back asked of it ('asked'), 'taken' or
        // 'late'.
        gate(handle) {
            const gate = gates.get(handle);
            return gate ? gate.state : 'none';
        },
        // Asks the clip's gate to take it back, once; its state.
        takeBackByGate(handle) {
            const gate = gates.get(handle);
            if (!gate)
                return 'none';
            if (gate.state === 'waiting') {
                gate.state = 'asked';
                gate.node.port.postMessage('takeBack');
            }
            return gate.state;
        },
        stopAll: stopAll,
        clock() {
            // Failed: the browser has found it has no output after all
            // (the list of outputs may come in after the press), or the
            // context was closed.
            const failed = noOutput || context === null || context.state === 'closed';
            if (failed || t0 === null)
                return { rendered: 0, heard: NaN, latency: 0, reach: 0, failed: failed };
            const rendered = context.currentTime;
            const reach = takeBackReach();
            if (context.baseLatency === 0) {
                // Gecko renders straight into its output stream (base
                // latency 0). It asks the sound server for outputLatency,
                // which its output stamps are made from too, under a lock
                // its audio thread waits on, each time until the answer is
                // not 0, as while a stream starts; asked then, Firefox has
                // been seen to freeze its tab for good. So neither is read
                // here: "heard" is currentTime, where its stamps carried on
                // to now come out (ahead of what is heard,
                // web_audio_output.cpp), and the latency is taken as
                // geckoLatency.
                return { rendered: rendered - t0, heard: rendered - t0, latency: geckoLatency, reach: reach, failed: false };
            }
            const latency = (context.baseLatency || 0) + (context.outputLatency || 0);
            // What is heard now: from the output's time stamp, carried on
            // to now, where the stamp is believable; otherwise what has been
            // rendered, less the latency the context gives. WebKitGTK's
            // stamps lie ahead of the page's clock and run at twice its
            // pace, which would hold what is heard at the stamp's start.
            let heard = NaN;
            const stamp = context.getOutputTimestamp ? context.getOutputTimestamp() : {};
            const now = performance.now();
            if (stamp.performanceTime > 0 && stamp.performanceTime <= now + 20) {
                const stamped = stamp.contextTime + (now - stamp.performanceTime) / 1000;
                if (stamped >= rendered - latency - 1)
                    heard = Math.min(rendered, stamped);
            }
            if (Number.isNaN(heard) && rendered - latency > t0)
                heard = rendered - latency;
            return { rendered: rendered - t0, heard: heard - t0, latency: latency, reach: reach, failed: false };
        },
        wakeAfter(milliseconds) {
            clearTimeout(soundWake);
            soundWake = setTimeout(later('soundDue'), milliseconds);
        },
        cancelWake() {
            clearTimeout(soundWake);
        },
    };

    // What the drill calls to change the page (web/drill_page.h).
    const view = {
        sound: sound,
        setDisplay(text) {
            problem.textContent = text;
            fitDisplay();
        },
        setTitle(text) {
            document.title = text;
        },
        setStartCaption(text) {
            start.textContent = text;
        },
        setEnabled(name, enabled) {
            const button = buttons[name];
            if (button !== start) {
                button.disabled = !enabled;
                return;
            }
            // Start waits for a stop to take effect with the focus kept on
            // it. Disabled, it would drop the focus on the page, where
            // Firefox has a screen reader read the page out before Start is
            // given the focus back and the notice comes. It is shown and
            // told as unavailable instead, and the drill takes no press of
            // it meanwhile (DrillPage::PressStart).
            start.disabled = false;
            if (enabled)
                start.removeAttribute('aria-disabled');
            else
                start.setAttribute('aria-disabled', 'true');
        },
        focusStart() {
            start.focus();
        },
        hasFocus(name) {
            return document.activeElement === buttons[name];
        },
        tell(text) {
            // Orca drops a live region's new text when it is the text it
            // was told last, as at the end of もう一度's reading: the same
            // notice again gets a no-break space, which is not heard.
            notice.textContent = notice.textContent === text ? text + '\u00a0' : text;
        },
        wakeAfter(milliseconds) {
            clearTimeout(wake);
            wake = setTimeout(later('noticeDue'), milliseconds);
        },
        post() {
            setTimeout(later('runPosted'), 0);
        },
        addCountEntry(text) {
            digits.add(new Option(text));
        },
        setCount(index) {
            digits.selectedIndex = index;
        },
    };

    // A press that may start a reading: the sound made ready, and every
    // clip handed in that is not yet, while the output opens.
    function pressing() {
        prepareSound();
        keepClips(Infinity);
    }

    start.addEventListener('click', function () {
        if (!live())
            return;
        pressing();
        page.pressStart();
    });
    again.addEventListener('click', function () {
        if (!live())
            return;
        pressing();
        page.pressAgain();
    });
    // The context is made, or resumed, as a finger or the mouse comes down
    // on a button that can start a reading, and as Space goes down on it,
    // not only at the click as they lift: a new context's output takes
    // Firefox and WebKit tens of milliseconds to open, which the press then
    // covers. A browser that does not yet let the sound start then lets it
    // at the click, which resumes the context.
    for (const button of [start, again]) {
        button.addEventListener('pointerdown', function (event) {
            if (event.isPrimary && event.button === 0 && !button.disabled && live())
                pressing();
        });
    }
    digits.addEventListener('change', function () {
        if (live())
            page.chooseCount(digits.selectedIndex, document.activeElement === digits);
    });
    // Enter presses Start wherever the focus is, but on もう一度, which it
    // presses; Escape stops a reading. A key held down presses once.
    document.addEventListener('keydown', function (event) {
        if (!live() || event.isComposing || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey)
            return;
        if (event.key === 'Enter') {
            event.preventDefault();
            if (event.repeat)
                return;
            pressing();
            if (event.target === again)
                page.pressAgain();
            else
                page.pressStart();
        } else if (event.key === 'Escape') {
            page.pressEscape();
        } else if (event.key === ' ' && !event.repeat && (event.target === start || event.target === again)
            && !event.target.disabled) {
            pressing();
        }
    });
    window.addEventListener('resize', fitDisplay);

    // The program, started on the code that load.js compiled: ready once
    // its runtime is, or failed if the code never came.
    function startProgram() {
        return new Promise(function (resolve, reject) {
            Kazune({
                instantiateWasm(imports, receive) {
                    program.then(function (compiled) {
                        return WebAssembly.instantiate(compiled, imports).then(function (instance) {
                            receive(instance, compiled);
                        });
                    }).catch(reject);
                    return {};
                },
            }).then(resolve, reject);
        });
    }
    const loading = typeof Kazune === 'function' && program && clips
        ? startProgram() : Promise.reject(new Error('kazune.js did not come, or the page\'s first script failed'));

    // The clips, fetched and decoded from the page's start (load.js): the
    // drill can start once the program has them all, or knows them
    // missing. Copying them into the program's memory takes most of what
    // the program itself spends on the way to a page that can start (11 to
    // 16 ms in Chromium, for forty clips), on a main thread that the
    // page's loading keeps busy. So Start is enabled once every clip is
    // decoded, and they are handed in afterwards, a few milliseconds'
    // worth in each task, or the rest at once as a press comes that may
    // start a reading: the first reading finds them all there, as the
    // program reads its clips once, at its first reading.
    // Each clip not yet handed in, as the call that hands it in.
    let unkept = [];
    function takeClips(module) {
        return Promise.all(module.clipNumbers().map(function (clip) {
            return clips.take(clip).then(function (decoded) {
                return decoded && function () {
                    module.keepClip(clip, decoded.sampleRate, decoded.channels);
                };
            });
        })).then(function (keeps) {
            clips.forget();
            unkept = keeps.filter(Boolean);
        });
    }
    function keepClips(until) {
        while (unkept.length > 0 && performance.now() < until)
            unkept.shift()();
    }
    // How long, in ms, each task of the handing-in after Start goes on
    // handing clips in (a clip begun is finished).
    const keepSlice = 4;
    function keepClipsLater() {
        keepClips(performance.now() + keepSlice);
        if (unkept.length > 0)
            setTimeout(keepClipsLater, 0);
    }

    fitDisplay();
    const ready = loading.then(function (module) {
        return takeClips(module).then(function () {
            return module;
        });
    });
    ready.then(function (module) {
        page = new module.DrillPage(view);
        digits.disabled = false;
        start.focus();
        setTimeout(keepClipsLater, 0);
    }).catch(function (error) {
        // The program itself could not be fetched or started (a network
        // that failed halfway): the page says so, rather than wait with
        // its buttons disabled for good.
        console.error('Kazune could not start: ' + error);
        notice.textContent = '読み込めませんでした。ページを読み込み直してください。';
    });

    // Kept for use with no network (sw.js). Browsers offer service workers
    // only to https:// and localhost pages; elsewhere, as on plain http
    // within a school's network, the page works as before, only not
    // offline, and says nothing about it. Registered as the page starts:
    // registered only once the page was ready, Firefox now and then left a
    // new build's install with an empty cache that never filled. But on a
    // first visit, where the page keeps its own copies of the program's
    // code and the clips for the install (load.js), it is registered
    // `settleWait` ms after the page has started and they are written, or
    // `keepingWait` ms on if they are slow to come (the install then fetches
    // what it does not find). WebKitGTK 2.50 left a registration made within
    // a second or so of another page of this folder going away (a reload
    // as the page loads) stuck for as long as the browser ran: its script
    // never fetched, and every later registration of the folder, or its
    // removal, waiting behind it. Registered 1 or 2 s after the page had
    // started, none stuck.
    const settleWait = 2000;
    const keepingWait = 10000;
    const kept = window.kazuneKept;
    function register() {
        navigator.serviceWorker.register('sw.js').catch(kept.drop);
    }
    if ('serviceWorker' in navigator && kept) {
        if (kept.keeping) {
            let registered = false;
            const once = function () {
                if (!registered) {
                    registered = true;
                    register();
                }
            };
            ready.catch(function () {}).then(kept.store).then(function () {
                setTimeout(once, settleWait);
            });
            setTimeout(once, keepingWait);
        } else {
            register();
        }
    }
})();
