import { mount } from 'svelte';
import './app.css';
import App from './App.svelte';
import Overlay from './pages/Overlay.svelte';
import { isOverlay } from './lib/router';

const target = document.getElementById('root');
if (target) {
  // The page's static first frame (index.html) makes way for the application.
  target.replaceChildren();
  mount(isOverlay(location.search) ? Overlay : App, { target });
}
