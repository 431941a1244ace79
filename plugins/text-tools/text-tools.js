// Text Tools: counts, reading time and the most used words of a text, six
// quick clean-ups, a summary from Claude, and saving the result to the
// plugin's folder. Opened through its Files action it reads the chosen file
// once and never writes it.
(function () {
  'use strict';

  var quibos = window.quibos;
  var WORDS_PER_MINUTE = 230;
  var SUMMARY_CHARS = 100000;
  var STOP_WORDS = new Set(
    (
      'a an and are as at be but by for from has have he her his i in is it its me my not of on or our she so that the ' +
      'their them they this to was we were what when which who will with you your'
    ).split(' '),
  );
  // A word begins with a letter or digit of any script and goes on with
  // letters, digits, apostrophes and hyphens.
  var WORD = /[\p{L}\p{N}][\p{L}\p{N}'’-]*/gu;

  var $ = function (id) {
    return document.getElementById(id);
  };
  var textArea = $('text');
  var source = $('source');
  var summary = $('summary');
  var summarize = $('summarize');
  var fileName = $('filename');
  var message = $('message');

  function errorMessage(failure) {
    return failure && failure.message ? failure.message : String(failure);
  }

  function wordsOf(text) {
    return text.match(WORD) || [];
  }

  function lineCount(text) {
    return text === '' ? 0 : text.split(/\r?\n/).length;
  }

  function readingTime(words) {
    if (words === 0) return '0 min';
    var minutes = words / WORDS_PER_MINUTE;
    return minutes < 1 ? '< 1 min' : Math.round(minutes) + ' min';
  }

  function topWords(words) {
    var counts = new Map();
    words.forEach(function (word) {
      var lower = word.toLowerCase();
      if (lower.length < 3 || STOP_WORDS.has(lower)) return;
      counts.set(lower, (counts.get(lower) || 0) + 1);
    });
    return Array.from(counts)
      .sort(function (a, b) {
        return b[1] - a[1];
      })
      .slice(0, 10);
  }

  function update() {
    var text = textArea.value;
    var words = wordsOf(text);
    $('words').textContent = words.length.toLocaleString();
    $('chars').textContent = text.length.toLocaleString();
    $('lines').textContent = lineCount(text).toLocaleString();
    $('reading').textContent = readingTime(words.length);
    var top = $('top');
    top.textContent = '';
    topWords(words).forEach(function (entry) {
      var item = document.createElement('li');
      item.textContent = entry[0] + ' (' + entry[1] + ')';
      top.append(item);
    });
  }

  function splitLines(text) {
    return text.split(/\r?\n/);
  }

  var transforms = {
    upper: function (text) {
      return text.toUpperCase();
    },
    lower: function (text) {
      return text.toLowerCase();
    },
    title: function (text) {
      return text.toLowerCase().replace(/(^|[\s(\["'“‘-])(\p{L})/gu, function (all, before, letter) {
        return before + letter.toUpperCase();
      });
    },
    sort: function (text) {
      return splitLines(text)
        .sort(function (a, b) {
          return a.localeCompare(b);
        })
        .join('\n');
    },
    unique: function (text) {
      var seen = new Set();
      return splitLines(text)
        .filter(function (line) {
          if (seen.has(line)) return false;
          seen.add(line);
          return true;
        })
        .join('\n');
    },
    trim: function (text) {
      return splitLines(text)
        .map(function (line) {
          return line.trim();
        })
        .join('\n')
        .replace(/\n{3,}/g, '\n\n')
        .trim();
    },
  };

  document.querySelectorAll('[data-transform]').forEach(function (button) {
    button.addEventListener('click', function () {
      textArea.value = transforms[button.getAttribute('data-transform')](textArea.value);
      update();
    });
  });

  $('clear').addEventListener('click', function () {
    textArea.value = '';
    source.textContent = 'Paste or type text.';
    update();
  });

  textArea.addEventListener('input', update);

  summarize.addEventListener('click', async function () {
    var text = textArea.value.trim();
    if (text === '') {
      summary.textContent = "There's no text to summarize.";
      return;
    }
    summarize.disabled = true;
    summary.textContent = 'Asking Claude…';
    try {
      summary.textContent = await quibos.claude.ask(text.slice(0, SUMMARY_CHARS), {
        system: "Summarize the user's text in 3–6 short bullet points. Plain text, no preamble.",
        maxTokens: 600,
      });
    } catch (failure) {
      summary.textContent = errorMessage(failure);
    }
    summarize.disabled = false;
  });

  $('save').addEventListener('click', async function () {
    try {
      var path = await quibos.folder.write(fileName.value.trim(), textArea.value);
      message.textContent = 'Saved to ' + path;
    } catch (failure) {
      message.textContent = errorMessage(failure);
    }
  });

  /** The name with "-edited" before its last extension. */
  function editedName(name) {
    var dot = name.lastIndexOf('.');
    return dot > 0 ? name.slice(0, dot) + '-edited' + name.slice(dot) : name + '-edited';
  }

  async function openFile(file) {
    var name = String(file.name);
    source.textContent = 'Loading ' + name;
    try {
      var result = await quibos.files.read(file.token);
      if (!result || typeof result.text !== 'string') throw new Error(name + " isn't a text file.");
      textArea.value = result.text;
      var size = typeof result.size === 'number' ? result.size : file.size;
      source.textContent = name + ' · ' + (size / 1024).toFixed(1) + " KB (changes here don't touch the file)";
      fileName.value = editedName(name);
      void quibos.ui.setTitle('Text Tools — ' + name).catch(function () {});
      update();
    } catch (failure) {
      source.textContent = errorMessage(failure);
    }
  }

  quibos.onLaunch(function (context) {
    if (context && Array.isArray(context.files) && context.files.length > 0) void openFile(context.files[0]);
  });

  update();
})();
