// Linux Toolbox's panel: what the system tells about this computer, with
// bars for the share of memory and of the QuibOS drive in use.
(function () {
  'use strict';

  var quibos = window.quibos;
  var GiB = 1024 * 1024 * 1024;
  var facts = document.getElementById('facts');

  function known(value) {
    return value !== undefined && value !== null && value !== '';
  }

  function gb(bytes) {
    return (bytes / GiB).toFixed(1) + ' GB';
  }

  function row(label, value, usedShare) {
    var term = document.createElement('dt');
    term.textContent = label;
    var detail = document.createElement('dd');
    detail.textContent = value;
    if (usedShare !== undefined) {
      var bar = document.createElement('div');
      bar.className = 'bar';
      var fill = document.createElement('span');
      fill.style.width = Math.round(Math.min(1, Math.max(0, usedShare)) * 100) + '%';
      bar.append(fill);
      detail.append(bar);
    }
    facts.append(term, detail);
  }

  async function refresh() {
    var info;
    try {
      info = await quibos.system.info();
    } catch (failure) {
      facts.textContent = '';
      row('Error', failure && failure.message ? failure.message : String(failure));
      return;
    }
    info = info || {};
    facts.textContent = '';
    row('System', known(info.os) ? String(info.os) : 'Unknown');
    row('Kernel', known(info.kernel) ? String(info.kernel) : '—');
    row('Desktop', (known(info.desktop) ? String(info.desktop) : 'Unknown') + (known(info.session) ? ' (' + info.session + ')' : ''));
    row('Processor', (known(info.cpu) ? String(info.cpu) : 'Unknown') + (known(info.cores) ? ' · ' + info.cores + ' cores' : ''));
    if (known(info.memoryTotal)) {
      var used = info.memoryTotal - (info.memoryAvailable || 0);
      row('Memory', gb(used) + ' used of ' + gb(info.memoryTotal), info.memoryTotal > 0 ? used / info.memoryTotal : 0);
    }
    if (known(info.driveTotal)) {
      var free = info.driveFree || 0;
      row('QuibOS drive', gb(free) + ' free of ' + gb(info.driveTotal), info.driveTotal > 0 ? (info.driveTotal - free) / info.driveTotal : 0);
    }
  }

  document.getElementById('refresh').addEventListener('click', function () {
    void refresh();
  });
  void refresh();
})();
