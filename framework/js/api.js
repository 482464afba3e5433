// The framework's page API: publishes window.__NATIVE__ (see PROTOCOL.md in
// this folder). Injected into every page before the page's own scripts; it may
// be injected more than once into the same page, so it installs only once.
(function () {
  'use strict';

  if (Object.prototype.hasOwnProperty.call(window, '__NATIVE__')) return;

  var nextId = 1;
  function takeId() {
    var id = nextId;
    nextId += 1;
    return id;
  }

  // An error thrown by a page handler must not stop the delivery of later
  // messages; it still shows up as an uncaught error of the page.
  function report(err) {
    queueMicrotask(function () { throw err; });
  }

  function isPlainObject(value) {
    if (value === null || typeof value !== 'object') return false;
    var proto = Object.getPrototypeOf(value);
    return proto === Object.prototype || proto === null;
  }

  // ---- invoke -------------------------------------------------------------

  // callback or error id -> the function that settles its call. Each invoke
  // owns one pair of ids; whichever of the two is answered removes both.
  var pending = new Map();

  function abortReason(signal) {
    if (signal.reason !== undefined) return signal.reason;
    return new DOMException('The operation was aborted.', 'AbortError');
  }

  function invoke(cmd, args, options) {
    return new Promise(function (resolve, reject) {
      if (typeof cmd !== 'string' || cmd === '') {
        throw new TypeError('invoke: the command name must be a non-empty string');
      }
      if (args === undefined) args = {};
      if (args === null || typeof args !== 'object' || Array.isArray(args)) {
        throw new TypeError('invoke: the arguments must be an object');
      }
      if (options !== undefined && (options === null || typeof options !== 'object')) {
        throw new TypeError('invoke: the options must be an object');
      }
      var signal = options ? options.signal : undefined;
      if (signal !== undefined && !(signal instanceof AbortSignal)) {
        throw new TypeError('invoke: options.signal must be an AbortSignal');
      }
      if (signal && signal.aborted) throw abortReason(signal);

      var post = window.__NATIVE_POST__;
      if (typeof post !== 'function') {
        throw new Error('invoke: the native bridge is not available');
      }

      var callback = takeId();
      var error = takeId();
      var text = JSON.stringify({ cmd: cmd, callback: callback, error: error, args: args });

      function forget() {
        pending.delete(callback);
        pending.delete(error);
        if (signal) signal.removeEventListener('abort', onAbort);
      }
      // An aborted call no longer waits; a late reply finds no entry and is dropped.
      function onAbort() {
        forget();
        reject(abortReason(signal));
      }
      pending.set(callback, function (value) { forget(); resolve(value); });
      pending.set(error, function (value) { forget(); reject(value); });
      if (signal) signal.addEventListener('abort', onAbort);

      try {
        post.call(window, text);
      } catch (err) {
        forget();
        throw err;
      }
    });
  }

  function reply(id, value) {
    var settle = pending.get(id);
    if (settle) settle(value);
  }

  // ---- channels -------------------------------------------------------------

  var channels = new Map();

  // Messages are numbered by the native side from 0; they are handed to
  // onmessage strictly in that order, and held back until their turn (or until
  // a handler is set).
  class Channel {
    constructor(onmessage) {
      var id = takeId();
      var handler = null;
      var next = 0;
      var waiting = new Map();
      var open = true;
      var self = this;

      function flush() {
        while (handler && open && waiting.has(next)) {
          var message = waiting.get(next);
          waiting.delete(next);
          next += 1;
          try {
            handler.call(self, message);
          } catch (err) {
            report(err);
          }
        }
      }

      Object.defineProperty(this, 'id', { value: id, enumerable: true });
      Object.defineProperty(this, 'onmessage', {
        enumerable: true,
        get: function () { return handler; },
        set: function (fn) {
          if (fn !== null && typeof fn !== 'function') {
            throw new TypeError('Channel: onmessage must be a function or null');
          }
          handler = fn;
          flush();
        },
      });
      Object.defineProperty(this, '__push', {
        value: function (index, message) {
          if (!open || !Number.isInteger(index) || index < next || waiting.has(index)) return;
          waiting.set(index, message);
          flush();
        },
      });
      Object.defineProperty(this, 'close', {
        value: function () {
          open = false;
          waiting.clear();
          channels.delete(id);
        },
      });

      channels.set(id, this);
      if (onmessage !== undefined) this.onmessage = onmessage;
    }

    toJSON() {
      return { $channel: this.id };
    }
  }

  function channelMessage(id, index, message) {
    var channel = channels.get(id);
    if (channel) channel.__push(index, message);
  }

  // ---- events ---------------------------------------------------------------

  var EVENT_NAME = /^[A-Za-z0-9\-/:_]+$/;

  function checkEventName(event) {
    if (typeof event !== 'string' || !EVENT_NAME.test(event)) {
      throw new TypeError(
        'event names are non-empty and use only letters, digits, "-", "/", ":" and "_"');
    }
  }

  // A target is "any" (everyone), a window label, or { kind, label }.
  function toTarget(target) {
    if (target === undefined || target === null) return { kind: 'Any' };
    if (typeof target === 'string') return { kind: 'Window', label: target };
    if (isPlainObject(target) && target.kind === 'Any') return { kind: 'Any' };
    if (isPlainObject(target) && target.kind === 'Window' && typeof target.label === 'string') {
      return { kind: 'Window', label: target.label };
    }
    throw new TypeError('event target must be a window label or { kind: "Any" | "Window", label }');
  }

  function listen(event, handler, options) {
    return new Promise(function (resolve) {
      checkEventName(event);
      if (typeof handler !== 'function') throw new TypeError('listen: the handler must be a function');
      var target = toTarget(options ? options.target : undefined);

      var channel = new Channel(function (message) { handler(message); });
      resolve(invoke('core:event|listen', { event: event, target: target, handler: channel }).then(
        function (eventId) {
          var done = false;
          return function unlisten() {
            if (done) return Promise.resolve();
            done = true;
            channel.close();
            return invoke('core:event|unlisten', { event: event, eventId: eventId });
          };
        },
        function (err) {
          channel.close();
          throw err;
        }));
    });
  }

  function once(event, handler, options) {
    if (typeof handler !== 'function') {
      return Promise.reject(new TypeError('once: the handler must be a function'));
    }
    var fired = false;
    var unlisten = null;
    return listen(event, function (message) {
      if (fired) return;
      fired = true;
      if (unlisten) unlisten().catch(report);
      handler(message);
    }, options).then(function (fn) {
      unlisten = fn;
      // The event came before the listener id did: drop the listener now.
      if (fired) fn().catch(report);
      return fn;
    });
  }

  function emit(event, payload) {
    return new Promise(function (resolve) {
      checkEventName(event);
      resolve(invoke('core:event|emit', {
        event: event,
        payload: payload === undefined ? null : payload,
      }));
    });
  }

  function emitTo(target, event, payload) {
    return new Promise(function (resolve) {
      checkEventName(event);
      resolve(invoke('core:event|emit_to', {
        target: toTarget(target),
        event: event,
        payload: payload === undefined ? null : payload,
      }));
    });
  }

  // ---- drag region ----------------------------------------------------------

  // The nearest marked element on the way up from the pressed element decides:
  // "false" keeps the press for the page, "deep" drags from anywhere inside it,
  // any other value drags only when the press lands on the marked element itself.
  function dragRegionAllows(target) {
    var el = target instanceof Element ? target : (target && target.parentElement) || null;
    var pressed = el;
    for (; el; el = el.parentElement) {
      var mark = el.getAttribute('data-drag-region');
      if (mark === null) continue;
      if (mark === 'false') return false;
      if (mark === 'deep') return true;
      if (el === pressed) return true;
    }
    return false;
  }

  function onPress(event) {
    if (event.button !== 0 || !dragRegionAllows(event.target)) return;
    // The second press of a double click toggles maximize, as the title bar does.
    var cmd = event.detail === 2 ? 'core:window|internal_toggle_maximize' : 'core:window|start_dragging';
    invoke(cmd, {}).catch(function () {});
  }

  window.addEventListener('mousedown', onPress, true);

  // ---- publish --------------------------------------------------------------

  var api = {};
  var members = {
    invoke: invoke,
    Channel: Channel,
    listen: listen,
    once: once,
    emit: emit,
    emitTo: emitTo,
    __reply: reply,
    __channel: channelMessage,
  };
  Object.keys(members).forEach(function (key) {
    Object.defineProperty(api, key, { value: members[key], enumerable: true });
  });
  Object.defineProperty(window, '__NATIVE__', { value: api, enumerable: true });
})();
