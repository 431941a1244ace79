// Quick Notes: the notes of the plugin's storage, one key per note, listed
// newest first and edited in place. Changes are stored half a second after
// the last keystroke; notes that another page adds (Claude, through the
// background page) appear without a reload.
(function () {
  'use strict';

  var quibos = window.quibos;
  var PREFIX = 'note:';
  var SAVE_DELAY_MS = 500;
  var DELETE_ARM_MS = 3000;

  var notes = [];
  var openNote = null;
  var saveTimer = null;
  var pendingNote = null;
  var deleteArmed = null;

  var $ = function (id) {
    return document.getElementById(id);
  };
  var search = $('search');
  var list = $('list');
  var empty = $('empty');
  var none = $('none');
  var editor = $('editor');
  var titleField = $('title');
  var textField = $('text');
  var status = $('status');
  var deleteButton = $('delete');

  function errorMessage(failure) {
    return failure && failure.message ? failure.message : String(failure);
  }

  /** The creation time in base 36 and four random base-36 characters. */
  function newId() {
    var tail = '';
    for (var i = 0; i < 4; i++) tail += Math.floor(Math.random() * 36).toString(36);
    return Date.now().toString(36) + tail;
  }

  function shortTime(ms) {
    var date = new Date(ms);
    return (
      date.toLocaleDateString(undefined, { month: 'short', day: 'numeric' }) +
      ' · ' +
      date.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' })
    );
  }

  function clockTime(ms) {
    return new Date(ms).toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit' });
  }

  /** The file name of an exported note: no characters a file system refuses, no leading dots, at most 80 characters. */
  function exportName(title) {
    var name = String(title)
      .replace(/[\/\\:*?"<>|\u0000-\u001f\u007f]/g, '-')
      .replace(/^\.+/, '')
      .slice(0, 80);
    return (name || 'note') + '.md';
  }

  async function loadNotes() {
    var keys = await quibos.storage.keys();
    var values = await Promise.all(
      keys
        .filter(function (key) {
          return key.indexOf(PREFIX) === 0;
        })
        .map(function (key) {
          return quibos.storage.get(key);
        }),
    );
    return values
      .filter(function (note) {
        return note && typeof note === 'object' && note.id;
      })
      .sort(function (a, b) {
        return (b.updated || 0) - (a.updated || 0);
      });
  }

  function matches(note, query) {
    return ((note.title || '') + '\n' + (note.text || '')).toLowerCase().indexOf(query) !== -1;
  }

  function renderList() {
    var query = search.value.toLowerCase();
    list.textContent = '';
    notes
      .filter(function (note) {
        return matches(note, query);
      })
      .forEach(function (note) {
        var item = document.createElement('li');
        var button = document.createElement('button');
        if (openNote && note.id === openNote.id) button.className = 'is-open';
        var title = document.createElement('span');
        title.className = 'note-title';
        title.textContent = note.title || 'Untitled';
        var time = document.createElement('span');
        time.className = 'muted small';
        time.textContent = shortTime(note.updated);
        button.append(title, time);
        button.addEventListener('click', function () {
          void openById(note.id);
        });
        item.append(button);
        list.append(item);
      });
    empty.hidden = notes.length > 0;
  }

  function renderEditor() {
    none.hidden = openNote !== null;
    editor.hidden = openNote === null;
    if (!openNote) return;
    titleField.value = openNote.title;
    textField.value = openNote.text;
  }

  async function reload() {
    try {
      notes = await loadNotes();
      empty.textContent = 'No notes yet. Click New, or ask Claude to “add a note” in Chat mode.';
    } catch (failure) {
      notes = [];
      empty.textContent = errorMessage(failure);
    }
    if (openNote) {
      var still = notes.find(function (note) {
        return note.id === openNote.id;
      });
      openNote = still || null;
      if (!still) renderEditor();
    }
    renderList();
  }

  async function store(note) {
    try {
      await quibos.storage.set(PREFIX + note.id, note);
      if (note === openNote) status.textContent = 'Saved · ' + clockTime(Date.now());
    } catch (failure) {
      if (note === openNote) status.textContent = "Couldn't save: " + errorMessage(failure);
    }
  }

  /** Writes a pending save at once. */
  async function flush() {
    if (!saveTimer) return;
    clearTimeout(saveTimer);
    saveTimer = null;
    var note = pendingNote;
    pendingNote = null;
    await store(note);
  }

  function changed() {
    if (!openNote) return;
    openNote.title = titleField.value;
    openNote.text = textField.value;
    openNote.updated = Date.now();
    status.textContent = 'Saving…';
    if (saveTimer) clearTimeout(saveTimer);
    pendingNote = openNote;
    saveTimer = setTimeout(function () {
      saveTimer = null;
      var note = pendingNote;
      pendingNote = null;
      void store(note);
    }, SAVE_DELAY_MS);
    notes.sort(function (a, b) {
      return b.updated - a.updated;
    });
    renderList();
  }

  function disarmDelete() {
    if (deleteArmed) clearTimeout(deleteArmed);
    deleteArmed = null;
    deleteButton.textContent = 'Delete';
  }

  async function openById(id) {
    await flush();
    disarmDelete();
    openNote =
      notes.find(function (note) {
        return note.id === id;
      }) || null;
    status.textContent = '';
    renderEditor();
    renderList();
  }

  async function createNote() {
    await flush();
    disarmDelete();
    var now = Date.now();
    var note = { id: newId(), title: 'New note', text: '', updated: now };
    notes.unshift(note);
    openNote = note;
    status.textContent = '';
    renderEditor();
    renderList();
    titleField.focus();
    titleField.select();
    await store(note);
  }

  async function deleteNote() {
    if (!openNote) return;
    if (!deleteArmed) {
      deleteButton.textContent = 'Click again to delete';
      deleteArmed = setTimeout(disarmDelete, DELETE_ARM_MS);
      return;
    }
    disarmDelete();
    var note = openNote;
    if (saveTimer && pendingNote === note) {
      clearTimeout(saveTimer);
      saveTimer = null;
      pendingNote = null;
    }
    try {
      await quibos.storage.delete(PREFIX + note.id);
    } catch (failure) {
      status.textContent = errorMessage(failure);
      return;
    }
    notes = notes.filter(function (n) {
      return n !== note;
    });
    openNote = null;
    renderEditor();
    renderList();
  }

  async function exportNote() {
    if (!openNote) return;
    await flush();
    var note = openNote;
    try {
      var path = await quibos.folder.write(exportName(note.title), '# ' + note.title + '\n\n' + note.text + '\n');
      status.textContent = 'Saved to ' + path;
    } catch (failure) {
      status.textContent = errorMessage(failure);
    }
  }

  search.addEventListener('input', renderList);
  titleField.addEventListener('input', changed);
  textField.addEventListener('input', changed);
  $('new').addEventListener('click', function () {
    void createNote();
  });
  deleteButton.addEventListener('click', function () {
    void deleteNote();
  });
  $('export').addEventListener('click', function () {
    void exportNote();
  });
  window.addEventListener('blur', function () {
    void flush();
  });
  quibos.storage.onChange(function (key) {
    if (String(key).indexOf(PREFIX) === 0 && !saveTimer) void reload();
  });

  void reload();
})();
