// Deep-link plugin page functions: window.__NATIVE__.deepLink.
// Does nothing on a page without the framework's page API.
(function () {
  'use strict';

  var native = window.__NATIVE__;
  if (!native || typeof native.invoke !== 'function') return;
  if (Object.prototype.hasOwnProperty.call(native, 'deepLink')) return;

  // Emitted app-wide whenever the system opens the app with links; the
  // payload is the array of URL texts.
  var NEW_URL = 'deep-link://new-url';

  Object.defineProperty(native, 'deepLink', {
    enumerable: true,
    value: Object.freeze({
      // The links the app was last opened with: an array of URL texts, or null.
      getCurrent: function () {
        return native.invoke('deep-link|get_current', {});
      },
      // Calls handler(urls) for every later opening; resolves to the unlisten function.
      onOpenUrl: function (handler) {
        if (typeof handler !== 'function') {
          return Promise.reject(new TypeError('onOpenUrl: the handler must be a function'));
        }
        return native.listen(NEW_URL, function (event) {
          handler(event.payload);
        });
      },
    }),
  });
})();
