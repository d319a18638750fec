// What the machine answers to the network tests, for the tests of the network pages.
import type { MtuProbe } from './testsApi';

/** A probe of a link whose path carries less than its interface's MTU. */
export const MTU_PROBE: MtuProbe = {
  max_payload: 1464,
  max_mtu: 1492,
  current_mtu: 1500,
  suggestion: 'lower',
  iface: 'Ethernet',
  probe_token: '77-0',
};
