import { describe, expect, it, vi } from 'vitest';
import { appearanceRules, effectiveScrollback, installRootEffects, scaleApplier } from '../src/shell/appearance';
import { SettingsStore } from '../src/shell/settings';
import { SystemStore } from '../src/shell/system';
import type { SystemInfo } from '../src/api';
import type { Json } from '../src/lib/host';

function profile(lowResource: boolean): SystemInfo {
  return {
    osName: 'linux',
    osId: null,
    osVersion: null,
    kernel: null,
    arch: 'x86_64',
    desktop: null,
    display: { server: 'x11', xwayland: false, sessionType: null },
    cpuModel: null,
    cpuCount: lowResource ? 2 : 8,
    memTotalBytes: null,
    inAppImage: false,
    lowResource,
    lowResourceReasons: lowResource ? ['It has 2 processor cores.'] : [],
  };
}

async function storesWith(stored: Record<string, Json>, lowResource: boolean | null) {
  const settings = new SettingsStore(async () => stored, async () => null);
  await settings.load();
  const system = new SystemStore();
  if (lowResource !== null) system.setInfo(profile(lowResource));
  return { settings, system, rules: appearanceRules(settings, system) };
}

describe('light mode', () => {
  it.each([
    ['auto', true, true],
    ['auto', false, false],
    ['auto', null, false],
    [undefined, true, true],
    ['light', false, true],
    ['full', true, false],
  ] as const)('performance %s with lowResource %s gives light %s', async (performance, low, light) => {
    const stored: Record<string, Json> = performance ? { 'appearance.performance': performance } : {};
    const { rules } = await storesWith({ ...stored, 'appearance.cursorGlow': true, 'appearance.motion': true }, low);
    expect(rules.light.value).toBe(light);
    expect(rules.pollInterval.value).toBe(light ? 5000 : 2000);
    expect(rules.cursorGlow.value).toBe(!light);
    expect(rules.motion.value).toBe(!light);
  });

  it('marks the root element and follows a change of the setting', async () => {
    const { settings, rules } = await storesWith({}, true);
    const root = { attrs: {} as Record<string, string>, setAttribute(name: string, value: string) { this.attrs[name] = value; } };
    const remove = installRootEffects({ settings, rules, root, inside: false });
    expect(root.attrs['data-perf']).toBe('light');
    void settings.set('appearance.performance', 'full');
    expect(root.attrs['data-perf']).toBe('full');
    remove();
  });

  it('caps terminal scrollback at 2000 lines', () => {
    expect(effectiveScrollback(10000, true)).toBe(2000);
    expect(effectiveScrollback(500, true)).toBe(500);
    expect(effectiveScrollback(10000, false)).toBe(10000);
  });
});

describe('interface scale', () => {
  it('sends nothing for 1 at start, then every number that differs from the last one sent', () => {
    const sent: number[] = [];
    const apply = scaleApplier(async (scale) => void sent.push(scale));
    for (const value of [1, 1.25, 1.25, 'big', null, 1]) apply(value);
    expect(sent).toEqual([1.25, 1]);
  });

  it('writes a failed change to the console only', async () => {
    const log = vi.spyOn(console, 'error').mockImplementation(() => {});
    const apply = scaleApplier(() => Promise.reject(new Error('scale must be between 75% and 175%')));
    apply(2);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(log).toHaveBeenCalledWith('interface scale', new Error('scale must be between 75% and 175%'));
    log.mockRestore();
  });

  it('applies the stored scale inside the program and never outside it', async () => {
    for (const inside of [true, false]) {
      const { settings, rules } = await storesWith({ 'appearance.scale': 1.25 }, false);
      const sent: number[] = [];
      const remove = installRootEffects({
        settings,
        rules,
        root: { setAttribute() {} },
        inside,
        setScale: async (scale) => void sent.push(scale),
      });
      void settings.set('appearance.scale', 1);
      remove();
      expect(sent).toEqual(inside ? [1.25, 1] : []);
    }
  });

  it('re-applies the theme when the theme or the accent changes', async () => {
    const { settings, rules } = await storesWith({}, false);
    const applyTheme = vi.fn();
    const remove = installRootEffects({ settings, rules, root: { setAttribute() {} }, inside: false, applyTheme });
    void settings.set('appearance.accent', 'rose');
    void settings.set('clock.24h', false);
    remove();
    expect(applyTheme).toHaveBeenCalledTimes(2);
  });
});
