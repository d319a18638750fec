import { afterEach, describe, expect, it, vi } from 'vitest';
import { mount, unmount } from 'svelte';
import ThisPcCard from './ThisPcCard.svelte';
import { forgetFingerprint, type SystemFingerprint } from './scoresApi';
import { setBridge } from '../../lib/bridge';
import { installBridge, settleRounds as settle } from '../../lib/testBridge';

const FINGERPRINT: SystemFingerprint = {
  hwid: '',
  machine_name: 'GAMING-PC',
  os_version: 'Microsoft Windows 11 Pro 10.0.22631',
  cpu: 'AMD Ryzen 7 7800X3D 8-Core Processor',
  ram_gb: '31,9',
  gpu: 'NVIDIA GeForce RTX 4070',
  app_version: '1.5.3',
  screen_resolution: '2560x1440',
  system_language: 'de-DE',
  windows_edition: 'Windows 11 Pro',
  gaming_apps: 'Steam,Discord',
  monitor_count: '2',
  disk_free_gb: '120.5',
  disk_total_gb: '476.3',
  antivirus: 'Windows Defender',
};

function connect(reply: unknown) {
  const invoke = vi.fn(async () => {
    if (reply instanceof Error) throw reply;
    return reply;
  });
  installBridge({ invoke });
  return invoke;
}

let app: ReturnType<typeof mount> | null = null;

async function render(connected = true) {
  const target = document.body.appendChild(document.createElement('div'));
  app = mount(ThisPcCard, { target, props: { connected } });
  await settle();
  return target;
}

const text = (target: HTMLElement, id: string) =>
  target.querySelector(`[data-testid=${id}]`)?.textContent?.trim();

afterEach(() => {
  if (app) unmount(app);
  app = null;
  setBridge(null);
  forgetFingerprint();
  document.body.innerHTML = '';
});

describe('This PC card', () => {
  it("lists the fingerprint's values, the gaming programs as a list", async () => {
    const invoke = connect(FINGERPRINT);
    const target = await render();
    expect(invoke).toHaveBeenCalledWith('get_system_fingerprint', {});
    expect(text(target, 'this-pc-machine_name')).toBe('GAMING-PC');
    expect(text(target, 'this-pc-windows_edition')).toBe('Windows 11 Pro');
    expect(text(target, 'this-pc-gaming_apps')).toBe('Steam, Discord');
    expect(text(target, 'this-pc-disk_free_gb')).toBe('120.5');
    expect(text(target, 'this-pc-hwid')).toBe('—');
    expect(target.querySelectorAll('[data-testid=this-pc] dd')).toHaveLength(15);
  });

  it('says so when no gaming program was found, and shows an error in place', async () => {
    connect({ ...FINGERPRINT, gaming_apps: '' });
    const target = await render();
    expect(text(target, 'this-pc-gaming_apps')).toBe('none found');
    if (app) unmount(app);
    forgetFingerprint();
    connect(new Error('Task panicked'));
    const again = await render();
    expect(text(again, 'this-pc-error')).toBe('This machine could not be described: Task panicked');
  });
});
