// Window-state plugin page functions: window.__NATIVE__.windowState.
// Does nothing on a page without the framework's page API.
(function () {
  'use strict';

  var native = window.__NATIVE__;
  if (!native || typeof native.invoke !== 'function') return;
  if (Object.prototype.hasOwnProperty.call(native, 'windowState')) return;

  // Which parts of a window's state to save or restore; combine with "|".
  var StateFlags = Object.freeze({
    SIZE: 1,
    POSITION: 2,
    MAXIMIZED: 4,
    VISIBLE: 8,
    DECORATIONS: 16,
    FULLSCREEN: 32,
    ALL: 63,
  });

  function call(cmd) {
    return function (flags) {
      if (flags === undefined) flags = StateFlags.ALL;
      if (!Number.isInteger(flags) || flags < 0 || flags > StateFlags.ALL) {
        return Promise.reject(new TypeError('windowState: flags must be a combination of StateFlags'));
      }
      return native.invoke(cmd, { flags: flags });
    };
  }

  Object.defineProperty(native, 'windowState', {
    enumerable: true,
    value: Object.freeze({
      StateFlags: StateFlags,
      // Saves the state of every window to the plugin's file.
      saveWindowState: call('window-state|save_window_state'),
      // Restores the calling page's window from the saved state.
      restoreStateCurrent: call('window-state|restore_state'),
      // Resolves to the name of the file the state is kept in.
      filename: function () {
        return native.invoke('window-state|filename', {});
      },
    }),
  });
})();
