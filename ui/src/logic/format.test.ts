import { describe, expect, it } from 'vitest';
import { clampPercent, fixed, sizeText } from './format';

describe('sizeText', () => {
  it('follows the size text rules', () => {
    expect(sizeText(0)).toBe('0 B');
    expect(sizeText(1023)).toBe('1023 B');
    expect(sizeText(1024)).toBe('1.00 KiB');
    expect(sizeText(10240)).toBe('10.0 KiB');
    expect(sizeText(1048576)).toBe('1.00 MiB');
    expect(sizeText(2048 * 1024 ** 3)).toBe('2048.0 GiB');
  });
  it('gives Unknown for a missing or non-finite value', () => {
    expect(sizeText(undefined)).toBe('Unknown');
    expect(sizeText(null)).toBe('Unknown');
    expect(sizeText(Number.NaN)).toBe('Unknown');
    expect(sizeText(Number.POSITIVE_INFINITY)).toBe('Unknown');
  });
  it('uses two decimals below 10 and one from 10 on', () => {
    expect(sizeText(9.99 * 1024 * 1024)).toBe('9.99 MiB');
    expect(sizeText(187.3 * 1024 * 1024)).toBe('187.3 MiB');
  });
});

describe('clampPercent', () => {
  it('rounds and clamps to 0..100', () => {
    expect(clampPercent(42.6)).toBe(43);
    expect(clampPercent(-3)).toBe(0);
    expect(clampPercent(140)).toBe(100);
    expect(clampPercent(Number.NaN)).toBe(0);
    expect(clampPercent(null)).toBe(0);
  });
});

describe('fixed', () => {
  it('formats numbers and treats non-finite as 0', () => {
    expect(fixed(212.44, 1)).toBe('212.4');
    expect(fixed(undefined, 1)).toBe('0.0');
  });
});
