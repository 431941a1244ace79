// The preview's terminals: a small pretend shell on each channel that
// echoes what is typed and answers a few commands (echo, ls, clear, colors,
// exit), plus a sample command history.

import type { PreviewContext } from '../index';
import type { Handlers } from '../host';

export const PREVIEW_HOME = '/home/ana';
const SHELL = '/bin/bash';

const sampleHistory = [
  'git status',
  'npm run build',
  'ls -la ~/Projects',
  'git log --oneline -5',
  'cd ~/Projects/site && npm test',
  'htop',
  'ssh pi@raspberrypi.local',
  'python3 -m http.server 8000',
  'grep -rn "TODO" src',
  'docker compose up -d',
];

interface PreviewTerminal {
  channel: unknown;
  line: string;
  cwd: string;
  ended: boolean;
}

const encoder = new TextEncoder();

function prompt(cwd: string): string {
  const short = cwd.replace(/^\/home\/[^/]+/, '~');
  return `\x1b[38;5;150mana@preview\x1b[0m:\x1b[38;5;111m${short}\x1b[0m$ `;
}

function answer(command: string): string | null {
  const [name = '', ...rest] = command.trim().split(/\s+/);
  switch (name) {
    case '':
      return '';
    case 'echo':
      return `${rest.join(' ')}\r\n`;
    case 'ls':
      return '\x1b[1;34mDesktop\x1b[0m  \x1b[1;34mDocuments\x1b[0m  \x1b[1;34mProjects\x1b[0m  notes.md  \x1b[1;32mrun.sh\x1b[0m\r\n';
    case 'clear':
      return '\x1b[2J\x1b[H';
    case 'colors': {
      let out = '';
      for (let i = 0; i < 16; i++) out += `\x1b[48;5;${i}m  \x1b[0m`;
      return `${out}\r\n`;
    }
    case 'date':
      return `${new Date().toUTCString()}\r\n`;
    case 'exit':
      return null;
    default:
      return `bash: ${name}: command not found\r\n`;
  }
}

export function terminalHandlers(context: PreviewContext): Handlers {
  const terminals = new Map<number, PreviewTerminal>();
  let history = [...sampleHistory];
  let nextId = 0;

  const send = (terminal: PreviewTerminal, data: string) => {
    setTimeout(() => context.host.send(terminal.channel, { type: 'data', data, bytes: encoder.encode(data).length }), 0);
  };
  const end = (id: number, terminal: PreviewTerminal, code: number) => {
    terminal.ended = true;
    setTimeout(() => context.host.send(terminal.channel, { type: 'exit', code, signal: null }), 0);
    terminals.delete(id);
  };
  const known = (id: unknown): [number, PreviewTerminal] => {
    const terminal = typeof id === 'number' ? terminals.get(id) : undefined;
    if (!terminal) throw new Error(`Not found: terminal ${String(id)}`);
    return [id as number, terminal];
  };

  return {
    terminal_spawn: ({ cwd, appId, onEvent }) => {
      const id = ++nextId;
      const folder = typeof cwd === 'string' && cwd !== '' ? cwd : PREVIEW_HOME;
      const terminal: PreviewTerminal = { channel: onEvent, line: '', cwd: folder, ended: false };
      terminals.set(id, terminal);
      send(terminal, `\x1b[2mA pretend shell of the design preview.\x1b[0m\r\n${prompt(folder)}`);
      return {
        id,
        pid: 4000 + id,
        title: typeof appId === 'string' ? appId : 'bash',
        shell: SHELL,
        cwd: folder,
        startedAt: context.now(),
        historyFile: `${PREVIEW_HOME}/QuibOS/data/terminal/bash_history`,
      };
    },
    terminal_write: ({ id, data }) => {
      const [key, terminal] = known(id);
      let echo = '';
      for (const char of String(data)) {
        if (terminal.ended) break;
        if (char === '\r') {
          const command = terminal.line;
          terminal.line = '';
          const reply = answer(command);
          if (reply === null) {
            send(terminal, `${echo}\r\nexit\r\n`);
            echo = '';
            const code = Number(command.trim().split(/\s+/)[1] ?? 0);
            end(key, terminal, Number.isInteger(code) ? code : 0);
            break;
          }
          if (command.trim() !== '') history = [command.trim(), ...history.filter((line) => line !== command.trim())];
          echo += `\r\n${reply}${prompt(terminal.cwd)}`;
        } else if (char === '\x7f') {
          if (terminal.line !== '') {
            terminal.line = terminal.line.slice(0, -1);
            echo += '\b \b';
          }
        } else if (char === '\x03') {
          terminal.line = '';
          echo += `^C\r\n${prompt(terminal.cwd)}`;
        } else if (char >= ' ') {
          terminal.line += char;
          echo += char;
        }
      }
      if (echo !== '') send(terminal, echo);
      return null;
    },
    terminal_resize: ({ id }) => {
      known(id);
      return null;
    },
    terminal_ack: () => null,
    terminal_status: ({ id }) => {
      const [key, terminal] = known(id);
      return { id: key, running: true, foreground: null, cwd: terminal.cwd };
    },
    terminal_close: ({ id }) => {
      if (typeof id === 'number') terminals.delete(id);
      return null;
    },
    terminal_close_all: () => {
      const count = terminals.size;
      terminals.clear();
      return count;
    },
    terminal_history: ({ limit }) => history.slice(0, Math.max(1, Math.min(5000, Number(limit) || 0))),
    terminal_history_clear: () => {
      history = [];
      return null;
    },
  };
}
