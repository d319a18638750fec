import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import StreamingTab from './StreamingTab.svelte';
import Games from './Games.svelte';
import type { ObsSettings } from './streamingApi';
import { changedSettings, draftOf, draftProblems, emptySettings, previousOf } from './streaming';
import { CommandError } from '../../lib/bridge';
import { handlerTable, installBridge, settleRounds, type Handler } from '../../lib/testBridge';

function profile(over: Partial<ObsSettings> = {}): ObsSettings {
  return {
    ...emptySettings(),
    bit_rate: 6000,
    encoder: 'x264',
    preset: 'veryfast',
    sample_rate: 48000,
    desktop_audio: true,
    noise_suppression: false,
    fps: 30,
    ...over,
  };
}

let app: ReturnType<typeof mount> | null = null;

async function render(
  handlers: Record<string, Handler>,
  component: typeof StreamingTab = StreamingTab,
) {
  const invoke = handlerTable(handlers);
  installBridge({ invoke });
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(component, { target, props: { connected: true } });
  await settleRounds(4);
  return { target, invoke };
}

const byTest = (target: HTMLElement, id: string) =>
  target.querySelector<HTMLElement>(`[data-testid="${id}"]`);

function click(target: HTMLElement, id: string) {
  const el = byTest(target, id);
  if (!el) throw new Error(`no ${id}`);
  el.click();
  flushSync();
}

function type(target: HTMLElement, id: string, value: string) {
  const input = byTest(target, id) as HTMLInputElement;
  input.value = value;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  flushSync();
}

afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
});

describe('the record sent', () => {
  it('carries only the changed fields, never the sample rate', () => {
    const original = profile();
    const draft = draftOf(original);
    expect(changedSettings(original, draft)).toEqual(emptySettings());
    draft.fps = '60';
    draft.sample_rate = '44100';
    draft.noise_suppression = true;
    draft.renderer = '';
    draft.encoder = 'nvenc';
    expect(changedSettings(original, draft)).toEqual({
      ...emptySettings(),
      fps: 60,
      noise_suppression: true,
      encoder: 'nvenc',
    });
  });

  it('names numbers out of range and text that would add lines', () => {
    const draft = draftOf(profile());
    draft.bit_rate = '4294967296';
    draft.fps = '29.97';
    draft.keyframe_interval = '';
    draft.renderer = 'a\nb';
    expect(Object.keys(draftProblems(draft)).sort()).toEqual(['bit_rate', 'fps', 'renderer']);
  });

  it('restores the earlier values of the fields an apply changed', () => {
    const before = profile();
    const applied = { ...emptySettings(), fps: 60, noise_suppression: true, renderer: 'x' };
    expect(previousOf(before, applied)).toEqual({
      ...emptySettings(),
      fps: 30,
      noise_suppression: false,
    });
  });
});

describe('Streaming tab', () => {
  it('shows the products and installs a missing one after a confirmation', async () => {
    let finish: (v: null) => void = () => {};
    let present = { obs: true, streamlabs: false, aitum: false, streamelements: false };
    const { target, invoke } = await render({
      check_obs_installations: () => present,
      get_obs_settings: () => profile(),
      install_obs_plugin: () => new Promise((r) => (finish = r)),
    });
    expect(byTest(target, 'installed-obs')?.textContent).toContain('Installed');
    expect(byTest(target, 'install-obs')).toBeNull();
    click(target, 'install-aitum');
    expect(byTest(target, 'install-confirm')?.textContent).toContain('signed by its publisher');
    expect(invoke).not.toHaveBeenCalledWith('install_obs_plugin', expect.anything());
    click(target, 'install-confirm-yes');
    await settleRounds();
    expect(invoke).toHaveBeenCalledWith('install_obs_plugin', { pluginId: 'aitum' });
    expect(byTest(target, 'waiting-aitum')?.textContent).toContain(
      'Waiting for the installer to finish',
    );
    expect(byTest(target, 'waiting-aitum')?.textContent).toContain('0:00');
    present = { ...present, aitum: true };
    finish(null);
    await settleRounds(4);
    expect(byTest(target, 'installed-aitum')).not.toBeNull();
    expect(byTest(target, 'install-reply-aitum')?.textContent).toContain('finished');
  });

  it('keeps an installer failure under its product', async () => {
    const { target } = await render({
      check_obs_installations: () => ({
        obs: false,
        streamlabs: false,
        aitum: false,
        streamelements: false,
      }),
      get_obs_settings: () => {
        throw new CommandError('get_obs_settings', 'No OBS or Streamlabs profiles found.');
      },
      install_obs: () => {
        throw new CommandError(
          'install_obs',
          'Failed to execute powershell: powershell is not available on this system',
        );
      },
    });
    expect(byTest(target, 'settings-error')?.textContent).toBe(
      'No OBS or Streamlabs profiles found.',
    );
    click(target, 'install-obs');
    click(target, 'install-confirm-yes');
    await settleRounds(4);
    expect(byTest(target, 'install-reply-obs')?.textContent).toContain(
      'not available on this system',
    );
  });

  it('offers every installer when the presence check fails', async () => {
    const { target } = await render({
      check_obs_installations: () => {
        throw new CommandError(
          'check_obs_installations',
          'Failed to execute powershell: powershell.exe is not available on this system',
        );
      },
      get_obs_settings: () => profile(),
    });
    expect(byTest(target, 'presence-error')?.textContent).toContain('not available');
    for (const key of ['obs', 'streamlabs', 'streamelements', 'aitum']) {
      expect(byTest(target, `install-${key}`)).not.toBeNull();
    }
  });

  it('applies only the changes, then offers the previous settings back', async () => {
    let current = profile();
    const sent: ObsSettings[] = [];
    const { target } = await render({
      check_obs_installations: () => ({}),
      get_obs_settings: () => current,
      apply_obs_settings: (args) => {
        const s = args.settings as ObsSettings;
        sent.push(s);
        current = {
          ...current,
          ...Object.fromEntries(Object.entries(s).filter(([, v]) => v !== null)),
        };
        return null;
      },
    });
    expect((byTest(target, 'field-sample_rate') as HTMLInputElement).readOnly).toBe(true);
    expect((byTest(target, 'apply') as HTMLButtonElement).disabled).toBe(true);
    type(target, 'field-fps', '60');
    click(target, 'field-noise_suppression');
    click(target, 'apply');
    expect(byTest(target, 'apply-confirm')?.textContent).toContain('will be closed');
    expect(sent).toEqual([]);
    click(target, 'apply-confirm-yes');
    await settleRounds(4);
    expect(sent[0]).toEqual({ ...emptySettings(), fps: 60, noise_suppression: true });
    expect(byTest(target, 'apply-reply')?.textContent).toContain('new settings');
    expect(byTest(target, 'copies')?.textContent).toContain('.orvane_backup');
    expect((byTest(target, 'field-fps') as HTMLInputElement).value).toBe('60');

    expect(byTest(target, 'restore')?.textContent?.trim()).toBe('Write back the earlier values');
    click(target, 'restore');
    expect(byTest(target, 'apply-confirm')?.textContent).toContain('.orvane_backup');
    click(target, 'apply-confirm-yes');
    await settleRounds(4);
    expect(sent[1]).toEqual({ ...emptySettings(), fps: 30, noise_suppression: false });
    expect(byTest(target, 'restore')).toBeNull();
  });

  it('will not offer the earlier values when the change added a setting they cannot take out', async () => {
    let current = profile();
    const { target } = await render({
      check_obs_installations: () => ({}),
      get_obs_settings: () => current,
      apply_obs_settings: (args) => {
        const s = args.settings as ObsSettings;
        current = {
          ...current,
          ...Object.fromEntries(Object.entries(s).filter(([, v]) => v !== null)),
        };
        return null;
      },
    });
    type(target, 'field-fps', '60');
    type(target, 'field-renderer', 'x');
    click(target, 'apply');
    click(target, 'apply-confirm-yes');
    await settleRounds(4);
    const restore = byTest(target, 'restore') as HTMLButtonElement;
    expect(restore.disabled).toBe(true);
    expect(byTest(target, 'restore-why')?.textContent).toContain('.orvane_backup');
    expect(restore.getAttribute('aria-describedby')).toBe('restore-why');
  });

  it('shows a refused apply under the buttons', async () => {
    const { target } = await render(
      {
        check_obs_installations: () => ({}),
        get_obs_settings: () => profile(),
        apply_obs_settings: () => {
          throw new CommandError(
            'apply_obs_settings',
            'Some streaming files were left unchanged: C:\\x: denied',
          );
        },
      },
      Games as unknown as typeof StreamingTab,
    );
    click(target, 'tab-streaming');
    await settleRounds(4);
    type(target, 'field-bit_rate', '8000');
    click(target, 'apply');
    click(target, 'apply-confirm-yes');
    await settleRounds(4);
    expect(byTest(target, 'apply-reply')?.textContent).toContain('left unchanged');
    expect(byTest(target, 'apply-reply')?.classList.contains('error')).toBe(true);
    expect(byTest(target, 'copies')).not.toBeNull();
    expect(byTest(target, 'restore')).not.toBeNull();
    type(target, 'field-bit_rate', '-5');
    expect(byTest(target, 'problem-bit_rate')).not.toBeNull();
    expect((byTest(target, 'apply') as HTMLButtonElement).disabled).toBe(true);
  });
});
