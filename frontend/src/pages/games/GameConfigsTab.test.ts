import { afterEach, describe, expect, it } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import GameConfigsTab from './GameConfigsTab.svelte';
import type { GameConfigStatus } from './gameConfigsApi';
import { CommandError } from '../../lib/bridge';
import { installBridge, handlerTable, settleRounds, type Handler } from '../../lib/testBridge';

function status(id: string, over: Partial<GameConfigStatus> = {}): GameConfigStatus {
  return {
    game_id: id,
    installed: false,
    optimized: false,
    default_path: `C:\\Users\\ann\\AppData\\Local\\${id}`,
    dir_exists: false,
    config_file_exists: false,
    ...over,
  };
}

let app: ReturnType<typeof mount> | null = null;

async function render(handlers: Record<string, Handler>) {
  const invoke = handlerTable(handlers);
  installBridge({ invoke });
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(GameConfigsTab, { target, props: { connected: true } });
  await settleRounds(4);
  return { target, invoke };
}

const row = (target: HTMLElement, id: string) =>
  target.querySelector(`[data-testid="game-${id}"]`) as HTMLElement;
const button = (el: HTMLElement, text: string) =>
  [...el.querySelectorAll('button')].find(
    (b) => b.textContent?.trim() === text,
  ) as HTMLButtonElement;

afterEach(() => {
  if (app) unmount(app);
  app = null;
  document.body.innerHTML = '';
});

describe('Games tab', () => {
  it('lists each game with its state and settings folder', async () => {
    const { target } = await render({
      get_games_status: () => [
        status('cs2', { installed: true, dir_exists: true, config_file_exists: true }),
        status('gta_v_legacy', { default_path: '' }),
      ],
    });
    const cs2 = row(target, 'cs2').textContent!;
    expect(cs2).toContain('Counter-Strike 2');
    expect(cs2).toContain('Installed: yes');
    expect(cs2).toContain('Optimised: no');
    expect(cs2).toContain('C:\\Users\\ann\\AppData\\Local\\cs2');
    expect(cs2).toContain('folder exists');
    expect(row(target, 'gta_v_legacy').textContent).toContain('none on this machine');
  });

  it('says what an install changes, installs on the click with the custom folder and keeps the reply after a refresh', async () => {
    let optimized = false;
    const { target, invoke } = await render({
      get_games_status: () => [status('cs2', { optimized })],
      optimize_game_config: (args) => {
        optimized = true;
        expect(args).toEqual({ gameId: 'cs2', customPath: 'D:\\Cfg' });
        return {
          success: true,
          message: "Config optimized successfully for 'cs2'",
          backup_path: 'D:\\Cfg\\cs2_video.txt.orvane_backup',
        };
      },
    });
    const input = row(target, 'cs2').querySelector('input')!;
    input.value = '  D:\\Cfg ';
    input.dispatchEvent(new Event('input'));
    flushSync();
    const note = row(target, 'cs2').querySelector('[data-testid=install-note]')!;
    expect(note.textContent).toContain('D:\\Cfg\\cs2_video.txt is replaced');
    expect(note.textContent).toContain('D:\\Cfg\\cs2_video.txt.orvane_backup');
    expect(invoke).not.toHaveBeenCalledWith('optimize_game_config', expect.anything());
    button(row(target, 'cs2'), 'Install optimised settings').click();
    await settleRounds(6);
    expect(row(target, 'cs2').querySelector('[role="alertdialog"]')).toBeNull();
    expect(row(target, 'cs2').textContent).toContain(
      '"Restore my settings" puts your own file back.',
    );
    const text = row(target, 'cs2').textContent!;
    expect(text).toContain("Config optimized successfully for 'cs2'");
    expect(text).toContain('D:\\Cfg\\cs2_video.txt.orvane_backup');
    expect(text).toContain('Optimised: yes');
  });

  it('names the GTA V settings and both editions, asks before a restore and shows a refusal', async () => {
    const { target } = await render({
      get_games_status: () => [
        status('gta_v_enhanced', { default_path: 'C:\\Docs\\GTAV Enhanced' }),
      ],
      restore_game_config: (args) => {
        expect(args).toEqual({ gameId: 'gta_v_enhanced', customPath: null });
        throw new CommandError(
          'restore_game_config',
          'Another GTA configuration operation is in progress',
        );
      },
    });
    const el = row(target, 'gta_v_enhanced');
    const install = el.querySelector('[data-testid=install-note]')!.textContent!;
    expect(install).toContain('Close both GTA V editions');
    expect(install).toContain('set to 0');
    expect(install).toContain('resolution, ray tracing and upscaling are kept');
    button(el, 'Restore my settings').click();
    flushSync();
    expect(el.querySelector('[role="alertdialog"]')!.textContent).toContain(
      'C:\\Docs\\GTAV Enhanced\\settings.xml is replaced by its copy',
    );
    button(el.querySelector('[role="alertdialog"]') as HTMLElement, 'Restore').click();
    await settleRounds(6);
    expect(row(target, 'gta_v_enhanced').querySelector('[role="alert"]')!.textContent).toContain(
      'Another GTA configuration operation is in progress',
    );
  });
});
