import { render } from 'preact';
import './styles.css';
import { installBridge, invoke, listen } from './bridge';
import { App } from './App';
import { Controller } from './logic/controller';

installBridge();
// The first refresh goes out now, not after the first paint, so the first snapshot is on its way
// while the frame is drawn.
const controller = new Controller({ invoke, listen });
controller.start();
const root = document.getElementById('root');
if (root) render(<App controller={controller} />, root);
