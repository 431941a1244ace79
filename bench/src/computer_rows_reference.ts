// The reference page of bench/computer_rows: the same 150 step labels as
// plain rows, and the same pictures, each asked for on its own and put in
// its row when it arrives, with the preview's delay per answer.

import { actionLabel } from '../../web/src/apps/claude/computer';
import '../../web/src/lib/styles/base.css';
import '../../web/src/apps/claude/claude.css';
import '../../web/src/apps/claude/computer.css';

interface Step {
  name: string;
  input: Record<string, unknown>;
}

interface Bench {
  steps: Step[];
  delayMs: number;
}

declare global {
  interface Window {
    __bench: Bench;
    __benchShots: string[];
    __benchGo: () => Promise<void>;
  }
}

const { steps, delayMs } = window.__bench;

window.__benchGo = () =>
  new Promise((done) => {
    const list = document.createElement('div');
    list.className = 'cl-messages';
    document.body.append(list);
    const images: HTMLImageElement[] = [];
    steps.forEach((step) => {
      const row = document.createElement('div');
      row.className = 'cl-tool cl-step cl-tool--done';
      const line = document.createElement('div');
      line.className = 'cl-tool__line';
      const title = document.createElement('span');
      title.className = 'cl-tool__title';
      title.textContent = actionLabel(step.name, step.input);
      const status = document.createElement('span');
      status.className = 'cl-tool__status';
      status.textContent = 'Done';
      line.append(title, status);
      const shots = document.createElement('div');
      shots.className = 'cl-shots';
      const button = document.createElement('button');
      button.className = 'cl-shot';
      const image = document.createElement('img');
      image.alt = 'What Claude saw';
      button.append(image);
      shots.append(button);
      row.append(line, shots);
      list.append(row);
      images.push(image);
    });
    let left = images.length;
    images.forEach((image, index) => {
      image.addEventListener('load', () => {
        left -= 1;
        if (left === 0) requestAnimationFrame(() => requestAnimationFrame(() => done()));
      });
      // One answer per picture, as the rows ask for them.
      new Promise<string>((answer) => setTimeout(() => answer(window.__benchShots[index]!), delayMs)).then((url) => (image.src = url));
    });
  });
