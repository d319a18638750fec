// What the Games tab says about each supported game: its name, its settings file and, before
// anything changes, what an install or a restore will do.

export interface GameInfo {
  name: string;
  file: string;
  gta: boolean;
}

export const GAMES: Record<string, GameInfo> = {
  valorant: { name: 'Valorant', file: 'GameUserSettings.ini', gta: false },
  resident_evil_requiem: { name: 'Resident Evil Requiem', file: 'config.ini', gta: false },
  arc_raiders: { name: 'ARC Raiders', file: 'GameUserSettings.ini', gta: false },
  cs2: { name: 'Counter-Strike 2', file: 'cs2_video.txt', gta: false },
  fortnite: { name: 'Fortnite', file: 'GameUserSettings.ini', gta: false },
  marvel_rivals: { name: 'Marvel Rivals', file: 'GameUserSettings.ini', gta: false },
  rocket_league: { name: 'Rocket League', file: 'TASystemSettings.ini', gta: false },
  warzone: { name: 'Call of Duty: Warzone', file: 's.1.0.cod26.txt', gta: false },
  overwatch: { name: 'Overwatch', file: 'Settings_v0.ini', gta: false },
  gta_v_legacy: { name: 'GTA V Legacy', file: 'settings.xml', gta: true },
  gta_v_enhanced: { name: 'GTA V Enhanced', file: 'settings.xml', gta: true },
};

export function gameInfo(id: string): GameInfo {
  return GAMES[id] ?? { name: id, file: 'the settings file', gta: false };
}

function joinPath(folder: string, file: string): string {
  if (!folder) return file;
  return folder.endsWith('\\') ? folder + file : `${folder}\\${file}`;
}

// The folder an action works in: the custom folder when one is typed, else the game's own.
export function targetFolder(defaultPath: string, customPath: string): string {
  const custom = customPath.trim();
  return custom || defaultPath;
}

export function installWarning(id: string, folder: string): string {
  const info = gameInfo(id);
  const file = joinPath(folder, info.file);
  if (info.gta) {
    return (
      `Close both GTA V editions first. ${file} keeps its own copy as ${file}.orvane_backup; ` +
      'shadow, reflection, grass, MSAA and reflection MSAA are set to 0, while resolution, ray ' +
      'tracing and upscaling are kept.'
    );
  }
  return (
    `${file} is replaced by the optimised file. The game's own file is kept as ` +
    `${file}.orvane_backup until you restore it; without one, the new file is noted so a restore ` +
    'removes it again.'
  );
}

export function restoreWarning(id: string, folder: string): string {
  const info = gameInfo(id);
  const file = joinPath(folder, info.file);
  const gta = info.gta ? 'Close both GTA V editions first. ' : '';
  return (
    `${gta}${file} is replaced by its copy ${file}.orvane_backup, which is then deleted. ` +
    'Changes made in the game since the install are lost.'
  );
}
