// Open-at-login plugin page functions: window.__NATIVE__.autostart.
// Does nothing on a page without the framework's page API.
(function () {
  'use strict';

  var native = window.__NATIVE__;
  if (!native || typeof native.invoke !== 'function') return;
  if (Object.prototype.hasOwnProperty.call(native, 'autostart')) return;

  function command(name) {
    return function () {
      return native.invoke('autostart|' + name, {});
    };
  }

  Object.defineProperty(native, 'autostart', {
    enumerable: true,
    value: Object.freeze({
      // Resolve to null once the login item is written or removed.
      enable: command('enable'),
      disable: command('disable'),
      // Resolves to true or false.
      isEnabled: command('is_enabled'),
    }),
  });
})();
