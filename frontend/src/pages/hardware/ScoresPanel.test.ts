import { afterEach, describe, expect, it, vi } from 'vitest';
import { mount, unmount } from 'svelte';
import ScoresPanel from './ScoresPanel.svelte';
import { describeMatch, forgetFingerprint, ramForCheck, type GameCheck } from './scoresApi';
import { setBridge } from '../../lib/bridge';
import { installBridge, replyTable, settleRounds as settle } from '../../lib/testBridge';

const FINGERPRINT = {
  gpu: 'NVIDIA GeForce RTX 4070 Laptop GPU',
  cpu: '13th Gen Intel(R) Core(TM) i7-13700H',
  ram_gb: '31,7',
};

const CHECK: GameCheck = {
  can_run: true,
  low_fps: 150,
  med_fps: 92,
  high_fps: 60,
  ultra_fps: 41,
  user_gpu: FINGERPRINT.gpu,
  user_cpu: FINGERPRINT.cpu,
  user_ram_gb: '31.7',
  user_gpu_score: 13600,
  user_cpu_score: 28000,
  matched_gpu: 'RTX 4070 (laptop ~68%)',
  matched_cpu: null,
  game_name: 'General Benchmark',
  is_laptop: false,
  resolution: '1080p',
  bottleneck: 'GPU',
  recommended_preset: 'High',
  confidence: 'low',
};

function connect(replies: Record<string, unknown>) {
  const invoke = replyTable(replies);
  installBridge({ invoke });
  return invoke;
}

let app: ReturnType<typeof mount> | null = null;

async function render(connected = true) {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(ScoresPanel, { target, props: { connected } });
  await settle();
  return target;
}

const get = (target: HTMLElement, id: string) =>
  target.querySelector<HTMLElement>(`[data-testid=${id}]`);
const text = (target: HTMLElement, id: string) => get(target, id)?.textContent?.trim();
const value = (target: HTMLElement, id: string) => (get(target, id) as HTMLInputElement).value;

async function run(target: HTMLElement) {
  get(target, 'scores-run')!.click();
  await settle();
}

afterEach(() => {
  if (app) unmount(app);
  app = null;
  setBridge(null);
  forgetFingerprint();
  document.body.innerHTML = '';
});

describe('scores for games panel', () => {
  it('fills in this machine, sends the memory with a decimal point and shows the estimate', async () => {
    const invoke = connect({ get_system_fingerprint: FINGERPRINT, get_hardware_scores: CHECK });
    const target = await render();
    expect(value(target, 'scores-gpu')).toBe(FINGERPRINT.gpu);
    expect(value(target, 'scores-cpu')).toBe(FINGERPRINT.cpu);
    expect(value(target, 'scores-ram')).toBe('31,7');

    await run(target);
    expect(invoke).toHaveBeenLastCalledWith('get_hardware_scores', {
      gpuName: FINGERPRINT.gpu,
      cpuName: FINGERPRINT.cpu,
      ramGb: '31.7',
    });
    expect(['low', 'medium', 'high', 'ultra'].map((p) => text(target, `fps-${p}`))).toEqual([
      '150 fps',
      '92 fps',
      '60 fps',
      '41 fps',
    ]);
    expect(text(target, 'scores-verdict')).toBe('Runs a typical game');
    expect(text(target, 'scores-bottleneck')).toBe('the graphics adapter');
    expect(text(target, 'scores-preset')).toBe('High');
    expect(text(target, 'scores-matched-gpu')).toBe(
      'RTX 4070 (laptop ~68%) (laptop version, scaled)',
    );
    expect(text(target, 'scores-matched-cpu')).toBe(
      `${FINGERPRINT.cpu} (not in the list: a typical score for its kind)`,
    );
    expect(text(target, 'scores-confidence')).toBe('low');
  });

  it('shows the loader error in the panel and keeps the fields', async () => {
    connect({
      get_system_fingerprint: FINGERPRINT,
      get_hardware_scores: new Error('Failed to read hardware_scores.json: missing'),
    });
    const target = await render();
    await run(target);
    expect(text(target, 'scores-error')).toBe('Failed to read hardware_scores.json: missing');
    expect(get(target, 'scores-bars')).toBeNull();
    expect(value(target, 'scores-gpu')).toBe(FINGERPRINT.gpu);
  });

  it('leaves the fields empty for the fingerprint fallbacks and checks what the user typed', async () => {
    const invoke = connect({
      get_system_fingerprint: { gpu: 'Unknown', cpu: 'Unknown', ram_gb: '0' },
      get_hardware_scores: { ...CHECK, can_run: false, bottleneck: 'RAM' },
    });
    const target = await render();
    expect(value(target, 'scores-gpu')).toBe('');
    const ram = get(target, 'scores-ram') as HTMLInputElement;
    ram.value = '8';
    ram.dispatchEvent(new Event('input'));
    await run(target);
    expect(invoke).toHaveBeenLastCalledWith('get_hardware_scores', {
      gpuName: '',
      cpuName: '',
      ramGb: '8',
    });
    expect(text(target, 'scores-verdict')).toBe("Below a typical game's minimum");
    expect(text(target, 'scores-bottleneck')).toBe('the memory');
  });

  it('asks nothing outside the program', async () => {
    const invoke = connect({});
    const target = await render(false);
    expect(invoke).not.toHaveBeenCalled();
    expect(target.textContent).toContain('when this page runs inside Orvane Davov');
  });
});

describe('scores wording', () => {
  it('says how each part was scored', () => {
    expect(describeMatch('RTX 3060')).toBe('found in the list');
    expect(describeMatch('~RTX 5070 (gen scaled)')).toBe('estimated from similar models');
    expect(describeMatch('~i5-13400F (interpolated)')).toBe('estimated from similar models');
    expect(ramForCheck(' 15,9 ')).toBe('15.9');
  });
});
