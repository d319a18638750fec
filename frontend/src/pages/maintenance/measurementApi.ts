// The program commands of the start-up cost import.

import { invoke } from '../../lib/bridge';

/** The two exported tables and their number format. */
export interface CsvInput {
  cpuCsv: string;
  diskCsv: string;
  delimiter: 'tab' | ',' | ';';
  decimalSeparator: ',' | '.';
}

/** One process of the joined tables. */
export interface MeasuredProcess {
  key: string;
  process: string;
  imageName: string;
  imagePath: string | null;
  pid: number;
  cpuMs: number | null;
  diskBytes: number | null;
}

export interface CsvPreview {
  rows: MeasuredProcess[];
  skippedRows: number;
}

export interface Binding {
  processKey: string;
  entryId: string;
}

export interface ImportRequest {
  csv: CsvInput;
  bindings: Binding[];
  recordedAt: string;
  traceLabel: string;
  intervalStartSeconds: number;
  intervalEndSeconds: number;
  confirmedSameTraceAndWindow: boolean;
  confirmedProcessIdentityAndUnits: boolean;
}

export function previewStartupMeasurements(csv: CsvInput): Promise<CsvPreview> {
  return invoke<CsvPreview>('preview_startup_measurements', { csv });
}

/** The number of start-up entries saved. */
export function importStartupMeasurements(request: ImportRequest): Promise<number> {
  return invoke<number>('import_startup_measurements', { request });
}

export function clearStartupMeasurements(): Promise<null> {
  return invoke<null>('clear_startup_measurements');
}
