from orvo_inference.lm_invoker.lm_invoker import BaseLMInvoker, EchoLMInvoker, LMOutput

__all__ = ["BaseLMInvoker", "EchoLMInvoker", "LMOutput"]
