// Focus Timer: focus periods and breaks counted from the clock (a tick only
// redraws), today's finished focus periods kept per UTC day, and a long
// break after every fourth of them.
(function () {
  'use strict';

  var quibos = window.quibos;
  var TICK_MS = 250;
  var MINUTE_MS = 60000;
  var LONG_EVERY = 4;
  var CIRCUMFERENCE = 2 * Math.PI * 88;

  var settings = { focus: 25, short: 5, long: 15 };
  var stats = { day: '', count: 0 };
  var mode = 'focus';
  var remaining = settings.focus * MINUTE_MS;
  var endAt = 0;
  var ticker = null;
  var shownTitle = null;

  var $ = function (id) {
    return document.getElementById(id);
  };
  var startButton = $('start');
  var focusField = $('focus');
  var breakField = $('break');
  var progress = $('progress');

  function today() {
    return new Date().toISOString().slice(0, 10);
  }

  function fullPeriod() {
    return settings[mode] * MINUTE_MS;
  }

  function clockText(ms) {
    var seconds = Math.ceil(ms / 1000);
    var two = function (n) {
      return String(n).padStart(2, '0');
    };
    return two(Math.floor(seconds / 60)) + ':' + two(seconds % 60);
  }

  function todayCount() {
    return stats.day === today() ? stats.count : 0;
  }

  function setTitle(title) {
    if (title === shownTitle) return;
    shownTitle = title;
    void quibos.ui.setTitle(title).catch(function () {});
  }

  function render() {
    var text = clockText(remaining);
    $('time').textContent = text;
    var full = fullPeriod();
    var passed = full > 0 ? (full - remaining) / full : 0;
    progress.setAttribute('stroke-dasharray', String(CIRCUMFERENCE));
    progress.setAttribute('stroke-dashoffset', String(CIRCUMFERENCE * (1 - passed)));
    startButton.textContent = ticker ? 'Pause' : remaining < full ? 'Resume' : 'Start';
    document.querySelectorAll('[data-mode]').forEach(function (button) {
      button.classList.toggle('is-current', button.getAttribute('data-mode') === mode);
    });
    var count = todayCount();
    $('count').textContent = count === 1 ? '1 focus session today' : count + ' focus sessions today';
    setTitle(ticker ? 'Focus Timer — ' + text : 'Focus Timer');
  }

  function stop() {
    if (ticker) clearInterval(ticker);
    ticker = null;
  }

  function setMode(next) {
    stop();
    mode = next;
    remaining = fullPeriod();
    render();
  }

  function notify(title, body) {
    void quibos.notify(title, body).catch(function () {});
  }

  function finish() {
    stop();
    if (mode === 'focus') {
      var day = today();
      if (stats.day !== day) stats = { day: day, count: 0 };
      stats = { day: day, count: stats.count + 1 };
      void quibos.storage.set('stats', stats).catch(function () {});
      notify('Focus session done', 'Nice work. Time for a break.');
      mode = stats.count % LONG_EVERY === 0 ? 'long' : 'short';
    } else {
      notify("Break's over", 'Ready for the next focus session?');
      mode = 'focus';
    }
    remaining = fullPeriod();
    render();
  }

  function tick() {
    remaining = Math.max(0, endAt - Date.now());
    if (remaining === 0) finish();
    else render();
  }

  startButton.addEventListener('click', function () {
    if (ticker) {
      remaining = Math.max(0, endAt - Date.now());
      stop();
      render();
      return;
    }
    endAt = Date.now() + remaining;
    ticker = setInterval(tick, TICK_MS);
    render();
  });

  $('reset').addEventListener('click', function () {
    setMode(mode);
  });

  document.querySelectorAll('[data-mode]').forEach(function (button) {
    button.addEventListener('click', function () {
      setMode(button.getAttribute('data-mode'));
    });
  });

  /** The whole number typed, 1 when it isn't one, kept within 1…180. */
  function minutesOf(field) {
    var value = parseInt(field.value, 10);
    if (!Number.isFinite(value)) value = 1;
    return Math.min(180, Math.max(1, value));
  }

  function minutesChanged(field) {
    var minutes = minutesOf(field);
    if (field === focusField) {
      settings = { focus: minutes, short: settings.short, long: settings.long };
    } else {
      settings = { focus: settings.focus, short: minutes, long: minutes * 3 };
    }
    field.value = String(minutes);
    void quibos.storage.set('settings', settings).catch(function () {});
    if (!ticker) remaining = fullPeriod();
    render();
  }

  focusField.addEventListener('change', function () {
    minutesChanged(focusField);
  });
  breakField.addEventListener('change', function () {
    minutesChanged(breakField);
  });

  async function load() {
    try {
      var stored = await quibos.storage.get('settings');
      if (stored && typeof stored === 'object') settings = Object.assign({}, settings, stored);
    } catch (ignored) {
      // The defaults stand.
    }
    try {
      var storedStats = await quibos.storage.get('stats');
      if (storedStats && typeof storedStats === 'object') stats = { day: String(storedStats.day || ''), count: Number(storedStats.count) || 0 };
    } catch (ignored) {
      // Nothing counted yet.
    }
    focusField.value = String(settings.focus);
    breakField.value = String(settings.short);
    mode = 'focus';
    remaining = fullPeriod();
    render();
  }

  render();
  void load();
})();
