// The session dialogs: the shutdown confirmation's note, the goodbye
// screen's texts, and the drive-lost overlay's view of the drive.

import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { DriveEvent, DriveState } from '../../src/api/drive';
import { busyNote, DriveWatch, goodbyeView, returnNotice, runShutdown, waitingTime, type GoodbyeState } from '../../src/shell/session/state';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('shutdown confirmation', () => {
  it.each([
    [{ terminals: 1, fileJobs: 2 }, '1 terminal is open — programs running in it will be stopped. 2 copy or move are still running and will be cancelled (no half-copied files are left behind).'],
    [{ terminals: 3, fileJobs: 0 }, '3 terminals are open — programs running in them will be stopped.'],
    [{ terminals: 0, fileJobs: 1 }, '1 copy or move is still running and will be cancelled (no half-copied files are left behind).'],
    [{ terminals: 0, fileJobs: 0 }, null],
    [null, null],
  ])('busy %o gives the note %s', (status, note) => {
    expect(busyNote(status)).toBe(note);
  });
});

describe('goodbye screen', () => {
  const states = async (reply: () => Promise<{ ejectScheduled: boolean; message: string }>, eject: boolean) => {
    const shown: GoodbyeState[] = [];
    await runShutdown(eject, (state) => shown.push(state), reply);
    return shown;
  };

  it.each([
    ['a plain shutdown', false, { ejectScheduled: false, message: 'Everything is saved to your drive.' }, 'QuibOS has shut down.', null],
    ['an eject that was scheduled', true, { ejectScheduled: true, message: 'Everything is saved. The drive will be ejected as soon as QuibOS closes.' }, 'See you on the next computer.', "Remove the drive once your system confirms it's safe."],
    ['an eject that was not scheduled', true, { ejectScheduled: false, message: "udisksctl isn't installed on this computer. Shut down, then eject from your file manager." }, 'QuibOS has shut down.', null],
  ])('%s', async (_name, eject, reply, heading, pill) => {
    const shown = await states(async () => reply, eject);
    expect(goodbyeView(shown[0]!, true)).toEqual({
      heading: 'Saving your session…',
      line: eject ? 'Closing the database, syncing and ejecting the drive.' : 'Closing the database and syncing the drive.',
      spinner: true,
      pill: null,
      quit: false,
      back: false,
    });
    expect(goodbyeView(shown[1]!, true)).toEqual({ heading, line: reply.message, spinner: false, pill, quit: false, back: false });
  });

  it('says a failed shutdown did not finish and offers to quit', async () => {
    const shown = await states(() => Promise.reject(new Error('the database is closed for shutdown')), false);
    expect(goodbyeView(shown[1]!, true)).toMatchObject({
      heading: "Shutdown didn't finish",
      line: 'Shutdown failed: the database is closed for shutdown',
      quit: true,
      pill: null,
    });
  });

  it('offers the way back only in the preview', async () => {
    const shown = await states(async () => ({ ejectScheduled: true, message: 'ok' }), true);
    expect(goodbyeView(shown[1]!, false)).toMatchObject({ back: true, pill: null });
    expect(goodbyeView(shown[0]!, false)).toMatchObject({ back: false });
  });
});

describe('drive-lost overlay', () => {
  it.each([
    [9, '9s'],
    [59.9, '59s'],
    [60, '1:00'],
    [75, '1:15'],
    [3725, '62:05'],
    [0, '0s'],
    [-3, '0s'],
  ])('%s s away reads %s', (seconds, text) => {
    expect(waitingTime(seconds)).toBe(text);
  });

  it.each<[string, Partial<DriveEvent>, ReturnType<typeof returnNotice>]>([
    ['a sound database', { integrity: 'ok' }, { title: 'Your drive is back', body: 'Everything reconnected and the database checked out fine.', level: 'success' }],
    ['a check that found faults', { integrity: 'row 3 missing from index' }, { title: 'Your drive is back', body: 'Reconnected, but the database check said: row 3 missing from index. If something looks wrong, restore a backup in Settings › Backup & restore.', level: 'warning' }],
    ['no check', {}, { title: 'Your drive is back', body: 'Reconnected, but the database check said: not run. If something looks wrong, restore a backup in Settings › Backup & restore.', level: 'warning' }],
    ['a database that did not reopen', { error: 'QuibOS couldn\'t reopen its database (x). Shut down and start QuibOS again.' }, { title: "Your drive is back, but something's wrong", body: "QuibOS couldn't reopen its database (x). Shut down and start QuibOS again.", level: 'error' }],
  ])('the return with %s', (_name, fields, notice) => {
    expect(returnNotice({ status: { state: 'connected' }, integrity: null, error: null, ...fields })).toEqual(notice);
  });

  function watch(initial: DriveState | Error, restart: () => Promise<string> = async () => '/media/new/QuibOS') {
    let clock = 1_700_000_000;
    let send: (event: DriveEvent) => void = () => {};
    const notify = vi.fn();
    const drive = new DriveWatch({
      status: () => (initial instanceof Error ? Promise.reject(initial) : Promise.resolve(initial)),
      subscribe: async (callback) => {
        send = callback;
        return () => {};
      },
      restart,
      notify,
      now: () => clock,
    });
    return { drive, notify, send: (e: DriveEvent) => send(e), tick: (s: number) => (clock += s) };
  }

  it('counts the seconds since the loss and notifies the return', async () => {
    const { drive, notify, send, tick } = watch({ state: 'missing', since: 1_700_000_000 - 70, reason: 'The drive was unplugged.' });
    const stop = drive.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(waitingTime(drive.now.value - (drive.state.value as { since: number }).since)).toBe('1:10');
    tick(5);
    await vi.advanceTimersByTimeAsync(1000);
    expect(waitingTime(drive.now.value - (drive.state.value as { since: number }).since)).toBe('1:15');
    send({ status: { state: 'connected' }, integrity: 'ok', error: null });
    expect(drive.state.value).toEqual({ state: 'connected' });
    expect(notify).toHaveBeenCalledWith(expect.objectContaining({ title: 'Your drive is back', level: 'success' }));
    stop();
  });

  it('stays connected when drive_status fails, and takes the next event', async () => {
    const { drive, notify, send } = watch(new Error('Command drive_status not found'));
    drive.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(drive.state.value).toEqual({ state: 'connected' });
    send({ status: { state: 'elsewhere', since: 1, path: '/media/x/QuibOS' }, integrity: null, error: null });
    expect(drive.state.value).toMatchObject({ state: 'elsewhere' });
    expect(notify).not.toHaveBeenCalled();
  });

  it('shows a failed restart and gives the buttons back; the next event clears it', async () => {
    const { drive, send } = watch({ state: 'elsewhere', since: 1, path: '/media/x/QuibOS' }, () =>
      Promise.reject(new Error("There's no launch.sh in /media/x/QuibOS. Start QuibOS from there yourself.")),
    );
    drive.start();
    const restarting = drive.restartElsewhere();
    expect(drive.busy.value).toBe(true);
    await restarting;
    expect(drive.busy.value).toBe(false);
    expect(drive.error.value).toBe("There's no launch.sh in /media/x/QuibOS. Start QuibOS from there yourself.");
    send({ status: { state: 'missing', since: 1, reason: 'The drive was unmounted.' }, integrity: null, error: null });
    expect(drive.error.value).toBeNull();
  });
});
