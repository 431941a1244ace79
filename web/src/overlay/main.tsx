import { render } from 'preact';

render(<div class="overlay-bar">Claude is using your computer</div>, document.getElementById('overlay')!);
