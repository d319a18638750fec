import { mount, type Component } from 'svelte';
import './app.css';
import { isOverlay } from './lib/router';

// The overlay window loads only the overlay; the main window only the frame and its start page.
const target = document.getElementById('root');
if (target) {
  const loading: Promise<{ default: Component }> = isOverlay(location.search)
    ? import('./pages/Overlay.svelte')
    : import('./App.svelte');
  void loading.then(({ default: root }) => {
    // The page's static first frame (index.html) makes way for the application.
    target.replaceChildren();
    mount(root, { target });
  });
}
