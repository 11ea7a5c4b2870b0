// The page's worklets on the audio thread (page.js), used in Firefox.
// A gate for one clip queued ahead: it passes the clip through until it is
// taken back, and only the audio thread knows for sure whether the clip has
// begun to play. A take-back that comes before the block holding the clip's
// first frame closes the gate, and the clip is never heard; one that comes
// later leaves the clip to play whole.
// Messages in: {start} (the context frame the clip starts at), 'takeBack'.
// Messages out: 'started' (its first frame is being played), then, for a
// take-back, 'taken' or 'late'.
'use strict';

class KazuneGate extends AudioWorkletProcessor {
    constructor() {
        super();
        this.start = Infinity;
        this.started = false;
        this.closed = false;
        this.port.onmessage = (event) => {
            if (event.data === 'takeBack') {
                this.closed = !this.started;
                this.port.postMessage(this.closed ? 'taken' : 'late');
            } else {
                this.start = event.data.start;
            }
        };
    }

    process(inputs, outputs) {
        if (this.closed)
            return false;
        // A frame early, for a start time that fell between two frames.
        if (!this.started && currentFrame + 128 >= this.start - 1) {
            this.started = true;
            this.port.postMessage('started');
        }
        const input = inputs[0];
        const output = outputs[0];
        // No input once the clip has ended: the gate has done its part.
        if (input.length === 0)
            return !this.started;
        for (let channel = 0; channel < output.length; ++channel)
            output[channel].set(input[Math.min(channel, input.length - 1)]);
        return true;
    }
}

registerProcessor('kazune-gate', KazuneGate);

// Reads the context frame that a ramp (its frame i holds i) started at, from
// the first value past 0 it is handed, and says it once (page.js).
class KazuneStart extends AudioWorkletProcessor {
    constructor() {
        super();
        this.said = false;
    }

    process(inputs) {
        // Called on while the ramp is connected, whatever it returns.
        if (this.said)
            return false;
        const input = inputs[0];
        const ramp = input.length > 0 ? input[0] : [];
        for (let i = 0; i < ramp.length; ++i) {
            if (ramp[i] > 0) {
                this.said = true;
                this.port.postMessage(currentFrame + i - ramp[i]);
                return false;
            }
        }
        return true;
    }
}

registerProcessor('kazune-start', KazuneStart);
