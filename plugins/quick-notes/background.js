// Quick Notes' background page: the tools Claude may use to add, list and
// search the user's notes. Each note has a key of its own, so a note added
// here never overwrites one the panel is editing.
(function () {
  'use strict';

  var quibos = window.quibos;
  var PREFIX = 'note:';
  var TITLE_LIMIT = 120;
  var SEARCH_LIMIT = 20;

  function newId() {
    var tail = '';
    for (var i = 0; i < 4; i++) tail += Math.floor(Math.random() * 36).toString(36);
    return Date.now().toString(36) + tail;
  }

  function text(value) {
    return value === undefined || value === null ? '' : String(value);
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

  /** Year-month-day hours:minutes in UTC. */
  function utcTime(ms) {
    var iso = new Date(ms).toISOString();
    return iso.slice(0, 10) + ' ' + iso.slice(11, 16);
  }

  quibos.tools.handle('add_note', async function (input) {
    var title = text(input.title).trim().slice(0, TITLE_LIMIT) || 'Untitled';
    var note = { id: newId(), title: title, text: text(input.text), updated: Date.now() };
    await quibos.storage.set(PREFIX + note.id, note);
    try {
      await quibos.notify('Note added', 'Claude saved “' + title + '” to Quick Notes.');
    } catch (ignored) {
      // A notification that can't be shown changes nothing about the note.
    }
    return 'Saved the note “' + title + '”.';
  });

  quibos.tools.handle('list_notes', async function () {
    var notes = await loadNotes();
    if (notes.length === 0) return 'There are no notes yet.';
    return notes
      .map(function (note) {
        return '- ' + (note.title || 'Untitled') + ' (changed ' + utcTime(note.updated) + ' UTC)';
      })
      .join('\n');
  });

  quibos.tools.handle('search_notes', async function (input) {
    var query = text(input.query);
    var lower = query.toLowerCase();
    var found = (await loadNotes()).filter(function (note) {
      return ((note.title || '') + '\n' + (note.text || '')).toLowerCase().indexOf(lower) !== -1;
    });
    if (found.length === 0) return 'No notes contain “' + query + '”.';
    return found
      .slice(0, SEARCH_LIMIT)
      .map(function (note) {
        return '## ' + (note.title || 'Untitled') + '\n' + (note.text || '');
      })
      .join('\n\n');
  });
})();
