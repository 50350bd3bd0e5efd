// Texts of the benchmark plan and result.
import type { BenchmarkDownloadPlan, BenchmarkPlanItem, BenchmarkResult } from '../types';
import { fixed, sizeText } from './format';

export function planTotalText(plan: BenchmarkDownloadPlan): string {
  const unknown = plan.items.some(
    (item) => item.willDownload && (typeof item.sizeBytes !== 'number' || !Number.isFinite(item.sizeBytes)),
  );
  const lead = unknown ? 'Known download this run' : 'Total download this run';
  const suffix = unknown ? ' + unknown file size' : '';
  return `${lead}: ${sizeText(plan.totalDownloadBytes)}${suffix}`;
}

export function planSentence(plan: BenchmarkDownloadPlan): string {
  return `Pylo will use the renderer at ${plan.installPath}. ${planTotalText(plan)}.`;
}

export function visiblePlanItems(plan: BenchmarkDownloadPlan): BenchmarkPlanItem[] {
  return plan.items.filter((item) => item.status !== 'local');
}

export function planStatusLabel(status: string): string {
  return status === 'download' ? 'Download' : status;
}

export interface BenchmarkChecks {
  render: boolean;
  download: boolean;
  upload: boolean;
}

export function benchmarkChecks(r: BenchmarkResult): BenchmarkChecks {
  return {
    render: r.renderTimeMs <= r.maxRenderMs,
    download: r.downloadMbps >= r.minMbps,
    upload: r.uploadMbps >= r.minUploadMbps,
  };
}

export function benchmarkVerdict(r: BenchmarkResult): string {
  const checks = benchmarkChecks(r);
  const failed: string[] = [];
  if (!checks.download) failed.push(`Download is below ${fixed(r.minMbps, 0)} Mbps.`);
  if (!checks.upload) failed.push(`Upload is below ${fixed(r.minUploadMbps, 0)} Mbps.`);
  if (!checks.render) failed.push(`Render time is above ${fixed(r.maxRenderMs / 1000, 0)}s.`);
  return failed.length === 0 ? 'This benchmark meets the current renderer requirements.' : failed.join(' ');
}

export function dashboardBenchmarkLine(r: BenchmarkResult): string {
  return `${r.gpuName} | ${fixed(r.downloadMbps, 1)} down / ${fixed(r.uploadMbps, 1)} up`;
}
