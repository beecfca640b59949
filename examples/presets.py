"""The preset strategies over the bundled corpus: NaiveRAG, CRAG, MapReduceRAG and a RoutedStrategy.

For each strategy the demo prints its `describe()`, then for each question the answer, the ids of the
chunks it was made from and the names of the steps its pipeline ran (a switch shows the route it took, a
subgraph the steps it nested).
"""

import asyncio

from quickstart import chunk_ids, load_datastore

from orvo_core.schema import Chunk
from orvo_datastore.data_store.in_memory import InMemoryDataStore
from orvo_generation.relevance_filter import OverlapRelevanceFilter
from orvo_generation.response_synthesizer import ResponseSynthesizer
from orvo_inference.lm_invoker.lm_invoker import EchoLMInvoker
from orvo_inference.prompt_builder import PromptBuilder
from orvo_inference.request_processor import LMRequestProcessor
from orvo_retrieval.query_transformer import SplitQueryTransformer
from orvo_retrieval.reranker import OverlapReranker
from orvo_retrieval.retriever import VectorRetriever
from orvo_rag.blocks.retrieval import QueryExpansionPipeline
from orvo_rag.strategies import CRAG, MapReduceRAG, NaiveRAG, RoutedStrategy

# What the "web" knows that the corpus does not: CRAG's fallback retriever searches it.
WEB_PAGES = [
    Chunk(id="web-01", content="The Mona Lisa was painted by Leonardo da Vinci in the early sixteenth century."),
    Chunk(id="web-02", content="The Eiffel Tower in Paris was completed in 1889."),
    Chunk(id="web-03", content="Mount Everest is the highest mountain above sea level."),
]


def synthesizer() -> ResponseSynthesizer:
    prompts = PromptBuilder(system_template="", user_template="Context: {context}\n\nQuestion: {query}")
    return ResponseSynthesizer.stuff(lm_request_processor=LMRequestProcessor(prompt_builder=prompts, lm_invoker=EchoLMInvoker()))


def steps_run(steps, state) -> list[str]:
    """The names of the steps a finished run went through, read from its final state."""
    ran = []
    for step in steps:
        if step.kind == "switch":
            chosen = step.branches.get(step.condition(state), step.default)
            route = chosen if isinstance(chosen, list) else [chosen]
            ran.append(f"{step.name}[{', '.join(steps_run(route, state))}]")
        elif step.kind == "subgraph":
            ran.append(f"{step.name}({', '.join(steps_run(step.subgraph.steps, state))})")
        else:
            ran.append(step.name)
    return ran


def ask(strategy, questions, **options) -> None:
    print(type(strategy).describe())
    for question in questions:
        state = strategy.run(question, **options)
        print(f"  Q: {question}")
        print(f"  A: {state['response']}")
        print(f"     chunks: {chunk_ids(state['chunks'])}")
        print(f"     steps: {' -> '.join(steps_run(strategy.build().steps, state))}")
    print()


def main() -> None:
    corpus = load_datastore()
    web = InMemoryDataStore(WEB_PAGES)

    print("== NaiveRAG: query expansion and a reranker ==\n")
    naive = (
        NaiveRAG(VectorRetriever(data_store=corpus), synthesizer())
        .with_query_expansion(QueryExpansionPipeline(SplitQueryTransformer()))
        .with_reranker(OverlapReranker())
    )
    ask(naive, ["Why is Mars red and how does bread rise?", "What does a reranker do?"], top_k=3)

    print("== CRAG: a relevance filter and a web retriever ==\n")
    corrective = (
        CRAG(VectorRetriever(data_store=corpus), synthesizer())
        .with_relevance_evaluator(OverlapRelevanceFilter(min_overlap=2))
        .with_web_retriever(VectorRetriever(data_store=web))
    )
    ask(corrective, ["What does a retriever find in a datastore?", "Who painted the Mona Lisa?"], top_k=3)

    print("== MapReduceRAG: one retrieval per query, fused ==\n")
    map_reduce = MapReduceRAG(SplitQueryTransformer(), VectorRetriever(data_store=corpus), synthesizer(), top_k=2)
    ask(map_reduce, ["How long does light from the Sun take to reach the Earth and what are the rings of Saturn made of?"])

    print("== RoutedStrategy: classifiers choose between CRAG and MapReduceRAG ==\n")

    async def about_the_world(question: str) -> bool:  # classifiers may be coroutine functions
        return "who" in question.lower().split()

    routed = (
        RoutedStrategy()
        .add_branch("corrective", about_the_world, corrective)
        .add_branch("map_reduce", lambda question: " and " in question, map_reduce)
    )
    ask(routed, ["Who painted the Mona Lisa?", "What does a Python dict keep and what does a generator produce?"], top_k=2)

    state = asyncio.run(routed.arun("Who built the Eiffel Tower?", top_k=1))
    print(f"arun() routed to {state['routed_branch']!r}: {state['response']}")
    print(f"     chunks: {chunk_ids(state['chunks'])}")


if __name__ == "__main__":
    main()
