// The theme engine and the page's theme store.

export * from './engine';
export * from './store';
export { Wallpaper, resolveWallpaper } from './Wallpaper';
