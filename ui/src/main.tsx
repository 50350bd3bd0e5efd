import { render } from 'preact';
import './styles.css';
import { installBridge } from './bridge';
import { App } from './App';

installBridge();
const root = document.getElementById('root');
if (root) render(<App />, root);
