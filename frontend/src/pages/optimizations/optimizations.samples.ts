// What the machine answers about its power settings and processes, for the tests of the
// optimisation pages.
import type { AdvancedPowerSettings, StartupSettings } from './power';
import type { LiveEntry } from './priorities';

export const ADVANCED_POWER: AdvancedPowerSettings = {
  processor_min: 5,
  processor_max: 100,
  pcie_link_state: 1,
  disk_timeout: 20,
  display_timeout: 10,
  sleep_timeout: 30,
  usb_selective_suspend: true,
  wireless_power_mode: 0,
  core_parking_min: 100,
};

export const STARTUP_SETTINGS: StartupSettings = {
  fast_startup: true,
  hibernate: false,
  hybrid_sleep: false,
  clear_pagefile_on_shutdown: false,
  numlock_on_startup: true,
};

/** A running game whose priority can be changed. */
export const GAME_PROCESS: LiveEntry = {
  pid: 77,
  createdAt: '17',
  name: 'Game.exe',
  path: 'D:\\Games\\Game.exe',
  priority: 'normal',
  priorityRaw: 32,
  blockedReason: null,
  persistent: null,
};
