// Text rules shared by the pages and dialogs.
import { CommandFailure } from '../bridge';

/** Size text: "Unknown", "{n} B", or KiB/MiB/GiB with 2 decimals below 10 and 1 decimal from 10 on. */
export function sizeText(bytes: unknown): string {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes)) return 'Unknown';
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KiB', 'MiB', 'GiB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${value >= 10 ? value.toFixed(1) : value.toFixed(2)} ${units[unit]}`;
}

/** Percent shown for a progress record: rounded, clamped to 0..100, 0 when not finite. */
export function clampPercent(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return 0;
  return Math.min(100, Math.max(0, Math.round(value)));
}

/** A number to a fixed count of decimals; not finite numbers count as 0. */
export function fixed(value: unknown, decimals: number): string {
  const n = typeof value === 'number' && Number.isFinite(value) ? value : 0;
  return n.toFixed(decimals);
}

/** A time stamp as the webview's local date and time text. */
export function localTime(stamp: string | null | undefined): string {
  if (!stamp) return '';
  const date = new Date(stamp);
  if (Number.isNaN(date.getTime())) return stamp;
  return date.toLocaleString();
}

/** The failure as the user reads it, in a banner or a note: a failed command's own message,
 * without its kind's prefix ("HTTP error: ", "configuration error: "); the text of a failure that
 * carries nothing apart (the table's own texts, a bridge failure). The log keeps the whole
 * display text. */
export function failureText(reason: unknown): string {
  if (reason instanceof CommandFailure) return reason.ownMessage;
  if (typeof reason === 'string') return reason;
  if (reason instanceof Error) return reason.message;
  if (reason && typeof reason === 'object' && 'message' in reason) {
    const message = (reason as { message: unknown }).message;
    if (typeof message === 'string') return message;
  }
  return String(reason);
}

/** The failure's own message, for a sentence of the page's own ("Not saved: {message}"): the
 * same text as failureText. */
export function failureMessage(reason: unknown): string {
  return failureText(reason);
}

/** What the user can do after a network failure (the `Transport` code), said wherever one shows. */
export const NETWORK_HINT = 'Check the internet connection, then try again.';

/** What to do after a failure of this code, none when the failure's text says all there is. */
export function errorHint(code: string | null): string | null {
  return code === 'Transport' ? NETWORK_HINT : null;
}
