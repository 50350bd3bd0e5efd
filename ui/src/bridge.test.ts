import { afterEach, describe, expect, it } from 'vitest';
import {
  BRIDGE_UNAVAILABLE,
  CommandFailure,
  dispatchNativeEvent,
  failureCode,
  failureKind,
  invoke,
  listen,
  unwrapEnvelope,
} from './bridge';
import { failureMessage, failureText } from './logic/format';

const g = globalThis as unknown as { window?: unknown };

afterEach(() => {
  delete g.window;
});

describe('bridge', () => {
  it('posts {cmd, args} as JSON text and resolves with value', async () => {
    const sent: string[] = [];
    g.window = {
      webkit: {
        messageHandlers: {
          pylo: {
            postMessage: (text: string) => {
              sent.push(text);
              return Promise.resolve(JSON.stringify({ ok: true, value: { n: 3 } }));
            },
          },
        },
      },
    };
    await expect(invoke('get_server_slots')).resolves.toEqual({ n: 3 });
    await invoke('register_server', { input: { name: 'Desk' } });
    expect(sent).toEqual([
      '{"cmd":"get_server_slots","args":{}}',
      '{"cmd":"register_server","args":{"input":{"name":"Desk"}}}',
    ]);
  });

  it('rejects with the error text unchanged', async () => {
    g.window = {
      webkit: {
        messageHandlers: {
          pylo: { postMessage: () => Promise.resolve('{"ok":false,"error":"invalid input: API URL must be https://x/api/v1"}') },
        },
      },
    };
    await expect(invoke('save_settings', { input: {} })).rejects.toBe('invalid input: API URL must be https://x/api/v1');
  });

  it("an error's kind, code and own message come with its text", () => {
    const caught = (reply: unknown): unknown => {
      try {
        unwrapEnvelope(reply);
      } catch (err) {
        return err;
      }
      throw new Error('no rejection');
    };
    // What the user reads is the error's own message, never its kind's prefix.
    const reads: [unknown, string, string | null, string | null][] = [
      [
        '{"ok":false,"error":"HTTP error: Could not resolve host: pylo.app","kind":"Http","code":"Transport","message":"Could not resolve host: pylo.app"}',
        'Could not resolve host: pylo.app',
        'Http',
        'Transport',
      ],
      [{ ok: false, error: 'invalid input: x', kind: 'InvalidInput', message: 'x' }, 'x', 'InvalidInput', null],
      [
        { ok: false, error: 'configuration error: the keyring is locked', kind: 'Config', code: 'KeyringLocked', message: 'the keyring is locked' },
        'the keyring is locked',
        'Config',
        'KeyringLocked',
      ],
    ];
    for (const [reply, text, kind, code] of reads) {
      const failure = caught(reply);
      expect(failure).toBeInstanceOf(CommandFailure);
      expect([failureText(failure), failureMessage(failure), failureKind(failure), failureCode(failure)]).toEqual([text, text, kind, code]);
    }
    // Without a message apart, the text is all there is.
    const bare = caught({ ok: false, error: 'invalid input: y', kind: 'InvalidInput' });
    expect(failureMessage(bare)).toBe('invalid input: y');
    // The table's own texts say nothing of a kind.
    const plain = caught('{"ok":false,"error":"Command x not found"}');
    expect([plain, failureMessage(plain), failureKind(plain), failureCode(plain)]).toEqual([
      'Command x not found',
      'Command x not found',
      null,
      null,
    ]);
  });

  it('the first get_app_state takes the reply of the early request, once', async () => {
    const sent: string[] = [];
    const reply = (value: unknown) => Promise.resolve(JSON.stringify({ ok: true, value }));
    g.window = {
      __pyloFirstState: reply('early'),
      webkit: {
        messageHandlers: {
          pylo: {
            postMessage: (text: string) => {
              sent.push(text);
              return reply('asked');
            },
          },
        },
      },
    };
    await expect(invoke('get_server_slots')).resolves.toBe('asked');
    await expect(invoke('get_app_state')).resolves.toBe('early');
    await expect(invoke('get_app_state')).resolves.toBe('asked');
    expect(sent).toEqual(['{"cmd":"get_server_slots","args":{}}', '{"cmd":"get_app_state","args":{}}']);

    // A failed early request fails that first call as an asked one would.
    (g.window as Record<string, unknown>).__pyloFirstState = Promise.resolve('{"ok":false,"error":"state unavailable"}');
    await expect(invoke('get_app_state')).rejects.toBe('state unavailable');
    await expect(invoke('get_app_state')).resolves.toBe('asked');
  });

  it('rejects when no bridge exists', async () => {
    await expect(invoke('get_app_state')).rejects.toBe(BRIDGE_UNAVAILABLE);
  });

  it('an ok envelope without value gives null', () => {
    expect(unwrapEnvelope('{"ok":true}')).toBeNull();
    expect(unwrapEnvelope({ ok: true, value: 5 })).toBe(5);
  });

  it('dispatches parsed payloads to listeners until unlistened', () => {
    const seen: unknown[] = [];
    const off = listen('app:state', (p) => seen.push(p));
    dispatchNativeEvent('app:state', '{"logs":["a"]}');
    dispatchNativeEvent('log', '"ignored"');
    off();
    dispatchNativeEvent('app:state', '{"logs":["b"]}');
    expect(seen).toEqual([{ logs: ['a'] }]);
  });
});
