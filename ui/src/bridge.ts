// The bridge between the page and the native shell.
//
// Page -> native: `invoke(name, args)` posts the JSON text
//   {"cmd": name, "args": args ?? {}}
// to window.webkit.messageHandlers.pylo.postMessage, which answers with a
// Promise of a JSON text envelope:
//   {"ok": true,  "value": <result>}   -> invoke resolves with <result>
//   {"ok": false, "error": "<text>"}   -> invoke rejects with "<text>"
//                                         (the display text, shown unchanged)
//   {"ok": false, "error": "<text>", "kind": "<kind>", "code": "<code>", "message": "<message>"}
//                                      -> invoke rejects with a CommandFailure: the
//                                         same text as its message, with the error's
//                                         kind and code (none when absent) to decide on,
//                                         and the error's own message without the kind's
//                                         prefix (`ownMessage`, the text when absent)
//
// Native -> page: the shell calls window.__pyloDispatch(eventName, payloadJson)
// with the payload as JSON text; the bridge parses it and hands the value to
// every handler registered with `listen(eventName, handler)`.

export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;
export type InvokeFn = <T = unknown>(name: string, args?: Record<string, unknown>) => Promise<T>;
export type ListenFn = (eventName: string, handler: EventHandler) => Unlisten;

interface PyloMessageHandler {
  postMessage(message: string): unknown;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { pylo?: PyloMessageHandler } };
    __pyloDispatch?: (eventName: string, payloadJson: unknown) => void;
    /** The reply to the state request index.html sends while the page loads. */
    __pyloFirstState?: unknown;
  }
}

export const BRIDGE_UNAVAILABLE = 'Pylo bridge unavailable';

/** A failed command whose error names its kind (say `Http`, `InvalidInput`) and code (say
 * `Transport`): the page decides on these, never on the text, which is the message. The message
 * is the display text (its kind's prefix first), as the error banner shows it; `ownMessage` is
 * the error's message without that prefix, for a sentence of the page's own ("Not saved: …"). */
export class CommandFailure extends Error {
  readonly ownMessage: string;

  constructor(
    message: string,
    readonly kind: string,
    readonly code: string | null,
    ownMessage?: string,
  ) {
    super(message);
    this.name = 'CommandFailure';
    this.ownMessage = ownMessage ?? message;
  }
}

/** The kind of a failed command's error, none when the failure did not say. */
export function failureKind(reason: unknown): string | null {
  return reason instanceof CommandFailure ? reason.kind : null;
}

/** The code of a failed command's error, none when it has none. */
export function failureCode(reason: unknown): string | null {
  return reason instanceof CommandFailure ? reason.code : null;
}

function errorText(reason: unknown): string {
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === 'object' && 'message' in reason) {
    const message = (reason as { message: unknown }).message;
    if (typeof message === 'string') return message;
  }
  try {
    return JSON.stringify(reason);
  } catch {
    return String(reason);
  }
}

/** Turns one reply envelope (JSON text, or an already parsed object) into a value or a thrown text. */
export function unwrapEnvelope<T>(reply: unknown): T {
  let envelope: unknown = reply;
  if (typeof reply === 'string') {
    try {
      envelope = JSON.parse(reply);
    } catch {
      throw `invalid reply from the native side: ${reply}`;
    }
  }
  if (!envelope || typeof envelope !== 'object') {
    throw `invalid reply from the native side: ${String(reply)}`;
  }
  const e = envelope as { ok?: unknown; value?: unknown; error?: unknown; kind?: unknown; code?: unknown; message?: unknown };
  if (e.ok === true) return (e.value === undefined ? null : e.value) as T;
  const text = typeof e.error === 'string' ? e.error : errorText(e.error);
  if (typeof e.kind === 'string') {
    const code = typeof e.code === 'string' ? e.code : null;
    throw new CommandFailure(text, e.kind, code, typeof e.message === 'string' ? e.message : undefined);
  }
  throw text;
}

/** The page's early state request (sent by index.html), once: for the first get_app_state without arguments. */
function takeFirstState(name: string, args?: Record<string, unknown>): unknown {
  if (name !== 'get_app_state' || (args && Object.keys(args).length > 0)) return undefined;
  const pending = window.__pyloFirstState;
  window.__pyloFirstState = undefined;
  return pending;
}

export const invoke: InvokeFn = <T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> => {
  const handler = typeof window !== 'undefined' ? window.webkit?.messageHandlers?.pylo : undefined;
  if (!handler || typeof handler.postMessage !== 'function') {
    return Promise.reject(BRIDGE_UNAVAILABLE);
  }
  let pending: unknown;
  try {
    pending = takeFirstState(name, args);
    if (pending === undefined) pending = handler.postMessage(JSON.stringify({ cmd: name, args: args ?? {} }));
  } catch (err) {
    return Promise.reject(errorText(err));
  }
  return Promise.resolve(pending).then(
    (reply) => unwrapEnvelope<T>(reply),
    (err) => {
      throw errorText(err);
    },
  );
};

const listeners = new Map<string, Set<EventHandler>>();

/** Delivers one native event to the registered handlers. Exposed as window.__pyloDispatch. */
export function dispatchNativeEvent(eventName: string, payloadJson: unknown): void {
  const handlers = listeners.get(eventName);
  if (!handlers || handlers.size === 0) return;
  let payload: unknown = payloadJson;
  if (typeof payloadJson === 'string') {
    try {
      payload = JSON.parse(payloadJson);
    } catch {
      // A payload that is not JSON text is dropped.
      return;
    }
  }
  for (const handler of Array.from(handlers)) {
    try {
      handler(payload);
    } catch (err) {
      console.error(`pylo: handler of ${eventName} failed`, err);
    }
  }
}

export const listen: ListenFn = (eventName: string, handler: EventHandler): Unlisten => {
  let set = listeners.get(eventName);
  if (!set) {
    set = new Set();
    listeners.set(eventName, set);
  }
  set.add(handler);
  return () => {
    listeners.get(eventName)?.delete(handler);
  };
};

/** Installs window.__pyloDispatch (idempotent). */
export function installBridge(): void {
  if (typeof window !== 'undefined') {
    window.__pyloDispatch = dispatchNativeEvent;
  }
}

installBridge();
