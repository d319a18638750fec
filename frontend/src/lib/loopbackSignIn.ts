// A browser sign-in that returns through the program's one-shot listener on 127.0.0.1. The
// sign-in service's address is a deployment value, so this only makes the attempt: it gives the
// address the service must redirect to and a way to give up. What arrives is shown by the
// sign-in notice like every other callback.

import { invoke } from './bridge';

export interface LoopbackAttempt {
  attempt: string;
  port: number;
  /** Where the sign-in service sends the browser when it is done. */
  redirect: string;
  /** Closes the listener; harmless when it already ended. */
  cancel: () => Promise<void>;
}

export async function startLoopbackSignIn(): Promise<LoopbackAttempt> {
  const attempt = crypto.randomUUID();
  const port = await invoke<number>('oauth_loopback_start', { attempt });
  return {
    attempt,
    port,
    redirect: `http://127.0.0.1:${port}/auth/callback?attempt=${attempt}`,
    cancel: async () => {
      await invoke<null>('oauth_loopback_stop');
    },
  };
}
