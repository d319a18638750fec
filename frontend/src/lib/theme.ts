// Light and dark appearance. "system" follows the desktop; the choice is kept in the page's local
// storage, which persists between runs of the program.

export type ThemeChoice = 'system' | 'light' | 'dark';
export type Theme = 'light' | 'dark';

const KEY = 'orvane.theme';

export function resolveTheme(choice: ThemeChoice, systemPrefersDark: boolean): Theme {
  if (choice === 'system') return systemPrefersDark ? 'dark' : 'light';
  return choice;
}

export function loadChoice(storage: Pick<Storage, 'getItem'> | undefined): ThemeChoice {
  const v = storage?.getItem(KEY);
  return v === 'light' || v === 'dark' || v === 'system' ? v : 'system';
}

export function saveChoice(
  storage: Pick<Storage, 'setItem'> | undefined,
  choice: ThemeChoice,
): void {
  try {
    storage?.setItem(KEY, choice);
  } catch {
    // A page without storage keeps the choice for this session only.
  }
}

export function applyTheme(root: HTMLElement, theme: Theme): void {
  root.dataset.theme = theme;
  root.style.colorScheme = theme;
}
