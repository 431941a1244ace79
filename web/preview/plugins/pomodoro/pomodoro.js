// The preview's sample plugin: a 25-minute timer that counts the finished
// sessions in its storage.
(function () {
  'use strict';
  var clock = document.getElementById('clock');
  var count = document.getElementById('count');
  var left = 25 * 60;
  var timer = null;
  var done = 0;

  function show() {
    var minutes = Math.floor(left / 60);
    var seconds = left % 60;
    clock.textContent = String(minutes).padStart(2, '0') + ':' + String(seconds).padStart(2, '0');
    count.textContent = done + ' done';
  }

  function tick() {
    left -= 1;
    if (left <= 0) {
      clearInterval(timer);
      timer = null;
      left = 25 * 60;
      done += 1;
      window.quibos.storage.set('done', done);
      window.quibos.notify('Time for a break', 'A focus session is over.');
    }
    show();
  }

  document.getElementById('start').addEventListener('click', function () {
    if (timer === null) timer = setInterval(tick, 1000);
  });
  document.getElementById('reset').addEventListener('click', function () {
    clearInterval(timer);
    timer = null;
    left = 25 * 60;
    show();
  });
  window.quibos.storage.get('done').then(function (value) {
    done = typeof value === 'number' ? value : 0;
    show();
  });
  show();
})();
