// The job panel: one row per copy or move of the page, with its line, its
// status, its progress and its failures.

import { useEffect, useState } from 'preact/hooks';
import { AlertTriangle, Check, Copy, MoveRight, X } from 'lucide-preact';
import { lastComponent } from '../../lib/paths';
import { jobProgress, statusLine, type FileOps, type TransferJob } from './ops';

function JobRow({ job, ops }: { job: TransferJob; ops: FileOps }) {
  const [open, setOpen] = useState(false);
  const failures = job.report?.failures ?? [];
  const bad = job.state === 'failed' || failures.length > 0;
  const running = job.state === 'running';
  const Icon = bad ? AlertTriangle : job.state === 'done' ? Check : job.op === 'move' ? MoveRight : Copy;
  const line = `${job.op === 'move' ? 'Moving' : 'Copying'} ${job.label} to “${lastComponent(job.dest)}”`;
  return (
    <div class="files-job" data-job={job.key} data-state={job.state}>
      <Icon size={15} aria-hidden="true" class="files-job__icon" />
      <div class="files-job__text">
        <div class="files-job__line">
          {line}
          {running && job.current ? ` — ${job.current}` : ''}
        </div>
        <div class="files-job__status">{statusLine(job, ops.now())}</div>
        {running && (
          <div class="files-job__bar">
            <span style={{ width: `${jobProgress(job) * 100}%` }} />
          </div>
        )}
        {failures.length > 0 && (
          <>
            <button type="button" class="files-job__toggle" aria-expanded={open} onClick={() => setOpen(!open)}>
              {failures.length === 1 ? '1 problem' : `${failures.length} problems`}
            </button>
            {open && (
              <ul class="files-job__failures">
                {failures.map((f) => (
                  <li key={f.path}>{`${lastComponent(f.path)} — ${f.message}`}</li>
                ))}
              </ul>
            )}
          </>
        )}
      </div>
      <button
        type="button"
        class="files-job__close"
        title={running ? 'Cancel' : 'Dismiss'}
        aria-label={running ? 'Cancel' : 'Dismiss'}
        onClick={() => (running ? ops.cancel(job.key) : ops.dismiss(job.key))}
      >
        <X size={14} aria-hidden="true" />
      </button>
    </div>
  );
}

export function JobPanel({ ops }: { ops: FileOps }) {
  const jobs = ops.jobs.value;
  // The speed and time left follow the clock while a job runs.
  const [, tick] = useState(0);
  const running = jobs.some((job) => job.state === 'running');
  useEffect(() => {
    if (!running) return undefined;
    const timer = window.setInterval(() => tick((n) => n + 1), 1000);
    return () => window.clearInterval(timer);
  }, [running]);
  if (jobs.length === 0) return null;
  return (
    <div class="files-jobs">
      {jobs.map((job) => (
        <JobRow key={job.key} job={job} ops={ops} />
      ))}
    </div>
  );
}
