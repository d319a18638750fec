// The program commands this page calls.

import { invoke } from '../../lib/bridge';
import type { Category } from './catalogue';

export interface StatusMessage {
  success: boolean;
  message: string;
}

/** Applies (active) or reverts one optimisation; rejects with the program's reason. */
export function applyOptimization(
  category: Category,
  id: string,
  active: boolean,
): Promise<StatusMessage> {
  return invoke<StatusMessage>('apply_optimization', { category, id, active });
}

/** Both sizes: a fixed page file; no sizes: Windows manages it. */
export function setPagefileSize(sizes: { minMb: number; maxMb: number } | null): Promise<null> {
  return invoke<null>('set_pagefile_size', sizes ? { minMb: sizes.minMb, maxMb: sizes.maxMb } : {});
}
