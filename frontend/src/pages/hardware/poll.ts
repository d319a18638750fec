// Runs a reading at once and then every interval while the page is visible; a hidden page asks
// nothing, and a page that becomes visible again reads at once. A reading still under way is
// never started twice.

export function pollWhileVisible(read: () => Promise<void>, intervalMs: number): () => void {
  let timer: ReturnType<typeof setInterval> | null = null;
  let busy = false;
  let stopped = false;

  const run = async () => {
    if (busy || stopped) return;
    busy = true;
    try {
      await read();
    } finally {
      busy = false;
    }
  };
  const start = () => {
    if (timer !== null || stopped) return;
    void run();
    timer = setInterval(() => void run(), intervalMs);
  };
  const pause = () => {
    if (timer !== null) clearInterval(timer);
    timer = null;
  };
  const onVisibility = () => (document.hidden ? pause() : start());

  document.addEventListener('visibilitychange', onVisibility);
  if (!document.hidden) start();
  return () => {
    stopped = true;
    pause();
    document.removeEventListener('visibilitychange', onVisibility);
  };
}
