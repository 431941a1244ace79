import { useId } from 'preact/hooks';
import type { ComponentChildren } from 'preact';

function clampPercent(percent: number | null | undefined): number {
  return typeof percent === 'number' && Number.isFinite(percent) ? Math.min(100, Math.max(0, percent)) : 0;
}

/** A 6 px bar whose fill is the percentage wide. */
export function ProgressBar({ percent, label }: { percent: number | null | undefined; label?: string }) {
  const value = clampPercent(percent);
  return (
    <div
      class="q-progress"
      role="progressbar"
      aria-label={label}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={typeof percent === 'number' ? Math.round(value) : undefined}
    >
      <div class="q-progress__fill" style={{ width: `${value}%` }} />
    </div>
  );
}

/** A ring whose arc fills the percentage clockwise from the top, with content in its middle. */
export function RingGauge({
  percent,
  size,
  stroke,
  children,
  label,
}: {
  percent: number | null | undefined;
  size: number;
  stroke: number;
  children?: ComponentChildren;
  label?: string;
}) {
  const radius = (size - stroke) / 2;
  const circumference = 2 * Math.PI * radius;
  const filled = (clampPercent(percent) / 100) * circumference;
  return (
    <div class="q-ring" style={{ width: `${size}px`, height: `${size}px` }} role="img" aria-label={label}>
      <svg width={size} height={size} viewBox={`0 0 ${size} ${size}`} aria-hidden="true">
        <circle class="q-ring__track" cx={size / 2} cy={size / 2} r={radius} stroke-width={stroke} fill="none" />
        {filled > 0 && (
          <circle
            class="q-ring__arc"
            cx={size / 2}
            cy={size / 2}
            r={radius}
            stroke-width={stroke}
            fill="none"
            stroke-linecap="round"
            stroke-dasharray={`${filled} ${circumference}`}
            transform={`rotate(-90 ${size / 2} ${size / 2})`}
          />
        )}
      </svg>
      {children !== undefined && <div class="q-ring__content">{children}</div>}
    </div>
  );
}

/** The points of a line graph: samples spread evenly over the width, 100 at the top. */
export function graphPoints(values: readonly number[], width: number, height: number): [number, number][] {
  const step = values.length > 1 ? width / (values.length - 1) : 0;
  return values.map((v, i) => [i * step, height - (Math.min(v, 100) / 100) * (height - 2) - 1]);
}

/** A line graph of percentages; with fewer than two samples a shimmering placeholder of its size. */
export function LineGraph({
  values,
  width,
  height,
  fill = false,
  label,
}: {
  values: readonly number[];
  width: number;
  height: number;
  fill?: boolean;
  label?: string;
}) {
  const gradient = useId();
  if (values.length < 2) {
    return (
      <div
        class="q-graph q-graph--placeholder"
        role="img"
        style={{ width: `${width}px`, height: `${height}px` }}
        aria-label={label}
      />
    );
  }
  const points = graphPoints(values, width, height);
  const line = points.map(([x, y], i) => `${i === 0 ? 'M' : 'L'}${x.toFixed(2)} ${y.toFixed(2)}`).join(' ');
  return (
    <svg class="q-graph" width={width} height={height} viewBox={`0 0 ${width} ${height}`} role="img" aria-label={label}>
      {fill && (
        <>
          <defs>
            <linearGradient id={gradient} x1="0" y1="0" x2="0" y2="1">
              <stop offset="0%" stop-color="rgb(var(--accent))" stop-opacity="0.45" />
              <stop offset="100%" stop-color="rgb(var(--accent))" stop-opacity="0" />
            </linearGradient>
          </defs>
          <path d={`${line} L${width} ${height} L0 ${height} Z`} fill={`url(#${gradient})`} stroke="none" />
        </>
      )}
      <path class="q-graph__line" d={line} fill="none" />
    </svg>
  );
}
