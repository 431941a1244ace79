// The Claude section, loaded on first use.

export { ClaudeSection as Section } from '../claude/ClaudeSection';
