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

    let page = null;
    let wake = 0;

    // Work queued for a page that has gone is dropped.
    function live() {
        return page !== null && !page.isDeleted();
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

    // What the drill calls to change the page (web/drill_page.h).
    const view = {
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
            buttons[name].disabled = !enabled;
        },
        focusStart() {
            start.focus();
        },
        hasFocus(name) {
            return document.activeElement === buttons[name];
        },
        tell(text) {
            notice.textContent = text;
        },
        wakeAfter(milliseconds) {
            clearTimeout(wake);
            wake = setTimeout(function () {
                if (live())
                    page.noticeDue();
            }, milliseconds);
        },
        post() {
            setTimeout(function () {
                if (live())
                    page.runPosted();
            }, 0);
        },
        addCountEntry(text) {
            digits.add(new Option(text));
        },
        setCount(index) {
            digits.selectedIndex = index;
        },
    };

    start.addEventListener('click', function () {
        if (live())
            page.pressStart();
    });
    again.addEventListener('click', function () {
        if (live())
            page.pressAgain();
    });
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
            if (event.target === again)
                page.pressAgain();
            else
                page.pressStart();
        } else if (event.key === 'Escape') {
            page.pressEscape();
        }
    });
    window.addEventListener('resize', fitDisplay);

    // Kept for use with no network (sw.js). Browsers offer service workers
    // only to https:// and localhost pages; elsewhere, as on plain http
    // within a school's network, the page works as before, only not
    // offline, and says nothing about it.
    if ('serviceWorker' in navigator)
        navigator.serviceWorker.register('sw.js').catch(function () {});

    fitDisplay();
    Kazune().then(function (module) {
        page = new module.DrillPage(view);
        digits.disabled = false;
        start.focus();
    });
})();
