// The streaming-software commands: presence, installers and the OBS Studio and Streamlabs
// Desktop settings.

import { invoke } from '../../lib/bridge';

export type ProductKey = 'obs' | 'streamlabs' | 'aitum' | 'streamelements';

/** Which products were found, by key. */
export type Installations = Partial<Record<ProductKey, boolean>>;

/** Every field may be null: not in the profile (reading) or not to be changed (applying). */
export interface ObsSettings {
  bit_rate: number | null;
  encoder: string | null;
  preset: string | null;
  rate_control: string | null;
  keyframe_interval: number | null;
  profile: string | null;
  sample_rate: number | null;
  channels: string | null;
  desktop_audio: boolean | null;
  mic_audio: boolean | null;
  noise_suppression: boolean | null;
  noise_gate: boolean | null;
  process_priority: string | null;
  renderer: string | null;
  color_format: string | null;
  color_space: string | null;
  base_resolution: string | null;
  output_resolution: string | null;
  fps: number | null;
  dynamic_bitrate: boolean | null;
  enforce_streaming: boolean | null;
}

export function checkInstallations(): Promise<Installations> {
  return invoke<Installations>('check_obs_installations');
}

export function getObsSettings(): Promise<ObsSettings> {
  return invoke<ObsSettings>('get_obs_settings');
}

export function applyObsSettings(settings: ObsSettings): Promise<null> {
  return invoke<null>('apply_obs_settings', { settings });
}

/** Downloads, checks and runs the product's installer; answers when the installer has ended. */
export function installProduct(key: ProductKey): Promise<null> {
  if (key === 'obs') return invoke<null>('install_obs');
  if (key === 'streamlabs') return invoke<null>('install_streamlabs');
  return invoke<null>('install_obs_plugin', { pluginId: key });
}
