// The game-configuration commands: every supported game's state, installing the optimised
// settings file, and putting the game's own file back.

import { invoke } from '../../lib/bridge';

export interface GameConfigStatus {
  game_id: string;
  installed: boolean;
  optimized: boolean;
  default_path: string;
  dir_exists: boolean;
  config_file_exists: boolean;
}

export interface GameConfigResult {
  success: boolean;
  message: string;
  backup_path: string | null;
}

export const getGamesStatus = () => invoke<GameConfigStatus[]>('get_games_status');

export const optimizeGameConfig = (gameId: string, customPath: string | null) =>
  invoke<GameConfigResult>('optimize_game_config', { gameId, customPath });

export const restoreGameConfig = (gameId: string, customPath: string | null) =>
  invoke<GameConfigResult>('restore_game_config', { gameId, customPath });
