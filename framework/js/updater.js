// Self-updater plugin page functions: window.__NATIVE__.updater.
// Does nothing on a page without the framework's page API.
(function () {
  'use strict';

  var native = window.__NATIVE__;
  if (!native || typeof native.invoke !== 'function') return;
  if (Object.prototype.hasOwnProperty.call(native, 'updater')) return;

  // Progress messages of a download come on a channel; without a handler they
  // are dropped.
  function withProgress(cmd) {
    return function (onProgress) {
      if (onProgress !== undefined && onProgress !== null && typeof onProgress !== 'function') {
        return Promise.reject(new TypeError('updater: the progress handler must be a function'));
      }
      var progress = new native.Channel(onProgress || function () {});
      return native.invoke(cmd, { progress: progress });
    };
  }

  Object.defineProperty(native, 'updater', {
    enumerable: true,
    value: Object.freeze({
      // Resolves to the description of an available update, or null.
      check: function (options) {
        if (options !== undefined && (options === null || typeof options !== 'object' || Array.isArray(options))) {
          return Promise.reject(new TypeError('updater: check options must be an object'));
        }
        return native.invoke('updater|check', options || {});
      },
      // Download, install, or both, the update the last check found.
      download: withProgress('updater|download'),
      install: function () {
        return native.invoke('updater|install', {});
      },
      downloadAndInstall: withProgress('updater|download_and_install'),
    }),
  });
})();
