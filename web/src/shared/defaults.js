// Values the pages share with the back end's default settings.

// The shortcut a new installation starts with.
export const DEFAULT_SHORTCUT = "Ctrl+Alt+Z";
