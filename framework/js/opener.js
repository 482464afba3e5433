// System-opener plugin page functions: window.__NATIVE__.opener.
// Does nothing on a page without the framework's page API.
(function () {
  'use strict';

  var native = window.__NATIVE__;
  if (!native || typeof native.invoke !== 'function') return;
  if (Object.prototype.hasOwnProperty.call(native, 'opener')) return;

  function text(value, what) {
    if (typeof value !== 'string' || value === '') {
      throw new TypeError('opener: ' + what + ' must be a non-empty string');
    }
    return value;
  }

  // `openWith` names the program to open with; left out, the system's default.
  function withProgram(args, openWith) {
    if (openWith !== undefined && openWith !== null) args.openWith = text(openWith, 'openWith');
    return args;
  }

  // Argument errors reject like native ones do, instead of throwing.
  function call(cmd, makeArgs) {
    return function () {
      var given = arguments;
      return new Promise(function (resolve) {
        resolve(native.invoke(cmd, makeArgs.apply(null, given)));
      });
    };
  }

  Object.defineProperty(native, 'opener', {
    enumerable: true,
    value: Object.freeze({
      openUrl: call('opener|open_url', function (url, openWith) {
        var href = url instanceof URL ? url.href : text(url, 'url');
        return withProgram({ url: href }, openWith);
      }),
      openPath: call('opener|open_path', function (path, openWith) {
        return withProgram({ path: text(path, 'path') }, openWith);
      }),
      revealItemInDir: call('opener|reveal_item_in_dir', function (path) {
        return { path: text(path, 'path') };
      }),
    }),
  });
})();
