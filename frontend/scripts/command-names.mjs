// Writes src/lib/commandNames.ts, the names of the program's commands as the catalogue
// (src/commands/catalogue.cpp) lists them, so that the pages' calls are typed by what the program
// answers. With --check it only says whether the written list is still the catalogue's (the page
// build runs that), and fails when it is not.
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const frontend = join(dirname(fileURLToPath(import.meta.url)), '..');
export const CATALOGUE = join(frontend, '..', 'src', 'commands', 'catalogue.cpp');
export const OUTPUT = join(frontend, 'src', 'lib', 'commandNames.ts');

/** The command names of the catalogue's source, in its order. */
export function catalogueNames(source) {
  const names = [...source.matchAll(/^\s*\{"([a-z0-9_]+)",\s*CommandKind::/gm)].map((m) => m[1]);
  if (names.length === 0) throw new Error(`no commands found in ${CATALOGUE}`);
  return names;
}

export function commandNamesModule(names) {
  const lines = [...names].sort().map((n) => `  '${n}',`);
  return [
    '// Written by scripts/command-names.mjs from src/commands/catalogue.cpp: run',
    '// `npm run command-names` after a command is added or removed there.',
    '',
    'export const COMMAND_NAMES = [',
    ...lines,
    '] as const;',
    '',
    'export type CommandName = (typeof COMMAND_NAMES)[number];',
    '',
  ].join('\n');
}

function main() {
  const wanted = commandNamesModule(catalogueNames(readFileSync(CATALOGUE, 'utf8')));
  let written = null;
  try {
    written = readFileSync(OUTPUT, 'utf8');
  } catch {
    written = null;
  }
  if (process.argv.includes('--check')) {
    if (written !== wanted) {
      console.error(
        "src/lib/commandNames.ts is not the catalogue's list: run `npm run command-names`",
      );
      process.exit(1);
    }
    return;
  }
  if (written !== wanted) writeFileSync(OUTPUT, wanted);
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) main();
